#!/usr/bin/python3
"""Drives the dashboard of rcnode-console web in a headless Chromium and checks one thing.

usage: dashboard_check.py URL TRACE CHECK [SCREENSHOT]
  page   the page loads with no console error, shows the machine's state, telemetry
         appears and the voltage plot gains points as reports arrive
  keys   holding the Up key keeps pin 21 off neutral in the trace; letting go brings it back
  shot   a screenshot with points, the outputs and the state, saved to SCREENSHOT
Exit status 0 when the check holds; otherwise 1 and why on standard output.
"""
import json
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

NEUTRAL = 75  # pin 21 of the car 0101 at rest


class Failed(Exception):
    pass


def wait(what, pred, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failed("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.05)


def browser():
    o = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,900", "--hide-scrollbars"):
        o.add_argument(a)
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def text(d, id_):
    return d.find_element("id", id_).text


def points(d):
    return int(d.find_element("id", "plot-V").get_attribute("data-points") or 0)


def console_errors(d):
    return [e for e in d.get_log("browser") if e.get("level") == "SEVERE"]


def pin21(trace, since):
    out = []
    with open(trace) as f:
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if e.get("op") == "pwmWrite" and e.get("pin") == 21 and e["t"] >= since:
                out.append((e["t"], e["value"]))
    return out


def loaded(d, url):
    d.get(url)
    wait("the event stream", lambda: text(d, "stream") == "live", 15)
    wait("the machine's ID", lambda: text(d, "id") not in ("", "-"), 10)


def check_page(d, url, trace):
    loaded(d, url)
    wait("a voltage reading", lambda: text(d, "now-V") not in ("", "-"), 20)
    first = wait("a point on the voltage plot", lambda: points(d), 5)
    wait("the voltage plot to gain a point (a report every 3 s)", lambda: points(d) > first, 12)
    if text(d, "state") != "online":
        raise Failed("the machine's state reads %r, not online" % text(d, "state"))
    if "s ago" not in text(d, "age"):
        raise Failed("the report's age reads %r" % text(d, "age"))
    wait("the outputs", lambda: "throttle" in text(d, "outputs"), 5)
    errors = console_errors(d)
    if errors:
        raise Failed("console errors: %s" % errors)
    print("page: %d points, voltage %s V, state %s, %s" % (points(d), text(d, "now-V"), text(d, "state"),
                                                          text(d, "age")))


def hold_up(d, seconds):
    body = d.find_element("tag name", "body")
    ActionChains(d).move_to_element(body).click().perform()
    down = time.clock_gettime(time.CLOCK_MONOTONIC)
    ActionChains(d).key_down(Keys.ARROW_UP).perform()
    time.sleep(seconds)
    up = time.clock_gettime(time.CLOCK_MONOTONIC)
    ActionChains(d).key_up(Keys.ARROW_UP).perform()
    return down, up


def check_keys(d, url, trace):
    loaded(d, url)
    down, up = hold_up(d, 2.0)
    writes = pin21(trace, down)
    moved = [t for t, v in writes if v != NEUTRAL and t <= up]
    if not moved:
        raise Failed("holding Up wrote no drive value to pin 21: %s" % writes)
    # Once a key is held the 10 Hz repeat keeps the watchdog (0.5 s) from stopping the car.
    held = [(t, v) for t, v in writes if moved[0] < t <= up - 0.05 and v == NEUTRAL]
    if moved[0] < up - 1.0 and held:
        raise Failed("pin 21 went back to neutral while Up was held: %s" % held)
    back = wait("pin 21 back at neutral after Up was let go",
                lambda: [t for t, v in pin21(trace, up) if v == NEUTRAL], 3)
    # The page stops the machine when the key goes up, before the watchdog would.
    wait("the stop sent on release", lambda: '"stop":true' in text(d, "result"), 3)
    # The on-screen button, for touch, does the same while pressed.
    button = d.find_element("css selector", ".pad button[data-dir=forward]")
    pressed = time.clock_gettime(time.CLOCK_MONOTONIC)
    ActionChains(d).click_and_hold(button).perform()
    wait("pin 21 driven while the button is pressed",
         lambda: [t for t, v in pin21(trace, pressed) if v != NEUTRAL], 3)
    let_go = time.clock_gettime(time.CLOCK_MONOTONIC)
    ActionChains(d).release(button).perform()
    wait("pin 21 back at neutral after the button was let go",
         lambda: [t for t, v in pin21(trace, let_go) if v == NEUTRAL], 3)
    errors = console_errors(d)
    if errors:
        raise Failed("console errors: %s" % errors)
    print("keys: pin 21 moved %.2f s after the key went down, back at neutral %.2f s after it went up"
          % (moved[0] - down, back[0] - up))


def check_shot(d, url, trace, path):
    loaded(d, url)
    wait("five points on the voltage plot", lambda: points(d) >= 5, 30)
    wait("the alarm thresholds", lambda: "below" in text(d, "thresholds"), 5)
    body = d.find_element("tag name", "body")
    ActionChains(d).move_to_element(body).click().key_down(Keys.ARROW_UP).perform()
    wait("the outputs to show the throttle held", lambda: "forward" in text(d, "outputs"), 5)
    time.sleep(0.6)
    d.save_screenshot(path)
    ActionChains(d).key_up(Keys.ARROW_UP).perform()
    print("shot: %s (%d points)" % (path, points(d)))


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    url, trace, check = sys.argv[1:4]
    d = browser()
    try:
        if check == "page":
            check_page(d, url, trace)
        elif check == "keys":
            check_keys(d, url, trace)
        elif check == "shot":
            check_shot(d, url, trace, sys.argv[4])
        else:
            print("unknown check " + check)
            return 2
    except Failed as e:
        print("FAILED: %s" % e)
        print("page text:\n" + d.find_element("tag name", "body").text)
        return 1
    finally:
        d.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
