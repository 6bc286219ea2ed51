#!/usr/bin/python3
"""Drives the dashboard of rcnode-console web in a headless Chromium and checks one thing.

usage: dashboard_check.py URL TRACE CHECK [SCREENSHOT]
  page     the page loads with no console error, shows the machine's state, telemetry
           appears and the voltage plot gains points as reports arrive
  keys     holding the Up key keeps pin 21 off neutral in the trace; letting go brings it back
  phone    at 390x844 with touch (Chromium's mobile emulation): the drive pad comes first, in
           view without scrolling; a touch held on it drives like a held key (SCREENSHOT: saved)
  battery  under the change level: the banner and the alarm "on" with lamps and buzzer
  shot     a screenshot with points, the outputs and the state, saved to SCREENSHOT
  world    (the world on) Up held at full moves the top view's pose forward, nearly straight,
           and the voltage of a report while driving falls below the one at rest; Up and
           Left held turn its heading left (SCREENSHOT: saved after a drive around the grid)
  world-head   the pan-tilt head: a gauge, whose pan and tilt follow Left and Up held (SCREENSHOT: saved)
  world-phone  the same at 390x844 with touch: the top view below the pad, the pad in view
  fleet    URL is the fleet page: COUNT machines listed, an offline one and a low battery
           shown, a filter and a sort work, the served machine's row opens its drive page
           (usage: ... fleet SCREENSHOT|- COUNT)
Exit status 0 when the check holds; otherwise 1 and why on standard output.
"""
import json
import os
import shutil
import sys
import tempfile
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


PROFILE = tempfile.mkdtemp(prefix="rcnode-chromium-")


def browser(phone=False):
    o = webdriver.ChromeOptions()
    for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--user-data-dir=" + PROFILE, "--window-size=1280,900",
              "--hide-scrollbars"):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    if phone:
        o.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 3.0, "touch": True},
            "userAgent": "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/120.0 Mobile Safari/537.36"})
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
    # The world is off: no world lines, no top view.
    if d.find_element("id", "world-panel").is_displayed():
        raise Failed("a top view without world lines: %s" % text(d, "world-text"))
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


def rect(d, css):
    return d.execute_script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "return [r.left, r.top, r.right, r.bottom];", css)


def touch(d, kind, x=0, y=0):
    points = [] if kind == "touchEnd" else [{"x": x, "y": y}]
    d.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})


def check_phone(d, url, trace, path):
    loaded(d, url)
    wait("a voltage reading", lambda: text(d, "now-V") not in ("", "-"), 20)
    height = d.execute_script("return window.innerHeight")
    width = d.execute_script("return window.innerWidth")
    if width != 390:
        raise Failed("not at phone size: %d px wide" % width)
    pad, plots = rect(d, "#pad"), rect(d, ".plots")
    if pad[3] > height:
        raise Failed("the drive pad ends at %.0f px, below the screen's %d px" % (pad[3], height))
    if plots[1] < pad[3]:
        raise Failed("the plots (top %.0f px) are not below the pad (bottom %.0f px)" % (plots[1], pad[3]))
    if "press and hold" not in text(d, "help"):
        raise Failed("the help speaks of %r" % text(d, "help"))
    up = rect(d, ".pad button[data-dir=forward]")
    x, y = (up[0] + up[2]) / 2, (up[1] + up[3]) / 2
    down = time.clock_gettime(time.CLOCK_MONOTONIC)
    touch(d, "touchStart", x, y)
    wait("pin 21 driven while the touch is held", lambda: [t for t, v in pin21(trace, down) if v != NEUTRAL], 3)
    if "held" not in d.find_element("css selector", ".pad button[data-dir=forward]").get_attribute("class"):
        raise Failed("the held button is not highlighted")
    time.sleep(1.5)
    let_go = time.clock_gettime(time.CLOCK_MONOTONIC)
    writes = pin21(trace, down)
    moved = [t for t, v in writes if v != NEUTRAL]
    dropped = [(t, v) for t, v in writes if moved[0] < t <= let_go - 0.05 and v == NEUTRAL]
    if dropped:
        raise Failed("pin 21 went back to neutral while the touch was held: %s" % dropped)
    if path:
        d.save_screenshot(path)
    touch(d, "touchEnd")
    wait("pin 21 back at neutral after the touch ended",
         lambda: [t for t, v in pin21(trace, let_go) if v == NEUTRAL], 3)
    wait("the highlight gone with the touch", lambda: "held" not in d.find_element(
        "css selector", ".pad button[data-dir=forward]").get_attribute("class"), 2)
    scrolled = d.execute_script("return window.scrollY")
    if scrolled:
        raise Failed("the page scrolled by %d px while driving" % scrolled)
    errors = console_errors(d)
    if errors:
        raise Failed("console errors: %s" % errors)
    print("phone: pad %.0f-%.0f px of %d, plots from %.0f px; touch held %.1f s" %
          (pad[1], pad[3], height, plots[1], let_go - down))


def check_battery(d, url, trace):
    loaded(d, url)
    wait("the change-battery banner", lambda: "change the battery" in text(d, "banner"), 20)
    wait("the alarm on", lambda: text(d, "alarm").startswith("on: warning and battery lamps, buzzer"), 5)
    print("battery: %s; alarm %s" % (text(d, "banner"), text(d, "alarm")))


def rows(d):
    return d.execute_script("return [...document.querySelectorAll('#machines tbody tr')].map("
                            "(tr) => [...tr.cells].map((c) => c.textContent))")


def check_fleet(d, url, path, count):
    d.get(url)
    wait("%d machines listed" % count, lambda: len(rows(d)) == count, 20)
    wait("an offline machine", lambda: any(r[2] == "offline" for r in rows(d)), 10)
    wait("a low battery", lambda: any(r[5] in ("warning", "change battery") for r in rows(d)), 10)
    if "stale: no report for 10 s" not in text(d, "stale-rule"):
        raise Failed("the stale rule reads %r" % text(d, "stale-rule"))
    box = d.find_element("id", "filter")
    box.send_keys("0201")
    wait("the filter", lambda: rows(d) and all("0201" in " ".join(r) for r in rows(d)), 3)
    box.clear()
    box.send_keys(" ")
    d.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")
    wait("the filter cleared", lambda: len(rows(d)) == count, 3)
    d.find_element("css selector", "th[data-key=V]").click()
    volts = [float(r[4]) for r in rows(d) if r[4] != "-"]
    if volts != sorted(volts):
        raise Failed("sorted by battery: %s" % volts)
    if path != "-":
        d.save_screenshot(path)
    # The rows are drawn again every second: the click goes to the row there now.
    first = d.execute_script("const tr = document.querySelector('#machines tbody tr'); tr.click(); return tr.dataset.id")
    wait("the drive page", lambda: d.execute_script("return location.pathname") == "/", 5)
    wait("the drive page's stream", lambda: text(d, "stream") == "live", 10)
    wait("the drive page of %s" % first, lambda: text(d, "id") == first, 5)
    errors = console_errors(d)
    if errors:
        raise Failed("console errors: %s" % errors)
    print("fleet: %d machines, battery %.2f-%.2f V" % (count, volts[0], volts[-1]))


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


def view(d, name):
    """The top view's drawn state: "pose" x y heading, "start" x y (the path's oldest point)."""
    v = d.find_element("id", "topview").get_attribute("data-" + name) or ""
    return [float(f) for f in v.split()]


def path_points(d):
    return int(d.find_element("id", "topview").get_attribute("data-points") or 0)


def set_magnitude(d, value):
    d.execute_script("const m = document.getElementById('magnitude'); m.value = arguments[0];"
                     "m.dispatchEvent(new Event('input')); return m.value", str(value))


def turned(h0, h1):
    """Degrees from h0 to h1, counter-clockwise (a left turn) positive, in -180..180."""
    return (h1 - h0 + 180) % 360 - 180


def hold(d, keys, seconds, watch=None):
    chain = ActionChains(d)
    for k in keys:
        chain = chain.key_down(k)
    chain.perform()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if watch:
            watch()
        time.sleep(0.05)
    chain = ActionChains(d)
    for k in keys:
        chain = chain.key_up(k)
    chain.perform()


def check_world(d, url, trace, path, phone=False):
    loaded(d, url)
    wait("a voltage reading", lambda: text(d, "now-V") not in ("", "-"), 20)
    at_rest = (text(d, "report-time"), float(text(d, "now-V")))
    ActionChains(d).move_to_element(d.find_element("tag name", "body")).click().perform()
    set_magnitude(d, 200)  # full forward
    start = wait("the top view's first pose", lambda: d.find_element("id", "world-panel").is_displayed() and
                 view(d, "pose"), 10) if path_points(d) else [0.0, 0.0, 0.0]
    # A report (one each 3 s) read while it drives at speed: one that comes a second after Up went down.
    ActionChains(d).key_down(Keys.ARROW_UP).perform()
    time.sleep(1.0)
    before_speed = text(d, "report-time")
    wait("a report while driving", lambda: text(d, "report-time") != before_speed, 6)
    driving = float(text(d, "now-V"))
    ActionChains(d).key_up(Keys.ARROW_UP).perform()
    wait("the pose to move", lambda: view(d, "pose") and view(d, "pose")[0] - start[0] > 2.0, 5)
    if phone:
        pad, top = rect(d, "#pad"), rect(d, "#world-panel")
        if pad[3] > d.execute_script("return window.innerHeight") or top[1] < pad[3]:
            raise Failed("on a phone the pad (%.0f-%.0f px) is not first and in view, the top view below it (from "
                         "%.0f px)" % (pad[1], pad[3], top[1]))
    x, y, heading = view(d, "pose")
    if abs(y - start[1]) > 0.25 * (x - start[0]) or abs(turned(start[2], heading)) > 10:
        raise Failed("forward went off straight: from %s to %s" % (start, (x, y, heading)))
    if not driving < at_rest[1] - 0.05:
        raise Failed("the voltage while driving (%s) did not fall below the one at rest (%s)" % (driving, at_rest))
    wait("the pose at rest", lambda: d.find_element("id", "world-text").text.find(" 0.00 m/s") >= 0, 8)
    before = view(d, "pose")
    set_magnitude(d, 100)  # a slower, gentler turn
    hold(d, [Keys.ARROW_UP, Keys.ARROW_LEFT], 0.9)
    wait("the heading to turn left", lambda: 20 < turned(before[2], view(d, "pose")[2]) < 170, 5)
    after = view(d, "pose")
    wait("the pose at rest after the turn", lambda: " 0.00 m/s" in text(d, "world-text"), 8)
    if path_points(d) < 4 or view(d, "start")[0] > before[0] - 1.0:
        raise Failed("the path of the last minute holds %d points from %s" % (path_points(d), view(d, "start")))
    if path:
        # Around the grid: a few more legs, left turns between them, for the picture.
        for _ in range(2):
            hold(d, [Keys.ARROW_UP], 1.0)
            hold(d, [Keys.ARROW_UP, Keys.ARROW_LEFT], 0.9)
        hold(d, [Keys.ARROW_UP], 0.8)
        wait("the pose at rest", lambda: " 0.00 m/s" in text(d, "world-text"), 8)
        if not phone:
            d.execute_script("document.getElementById('world-panel').scrollIntoView({block: 'end'})")
        d.save_screenshot(path)
    errors = console_errors(d)
    if errors:
        raise Failed("console errors: %s" % errors)
    print("world: forward %.2f m from %s (y %.2f, heading %.0f); turned %.0f deg to %.0f; %d points; "
          "V at rest %.2f, while driving %.2f" % (x - start[0], start[:2], y, heading,
                                                  turned(before[2], after[2]), after[2], path_points(d),
                                                  at_rest[1], driving))


def check_world_head(d, url, trace, path):
    loaded(d, url)
    wait("the gauge", lambda: d.find_element("id", "world-panel").is_displayed() and view(d, "angles"), 10)
    kind = d.find_element("id", "topview").get_attribute("data-kind")
    if "pan and tilt" not in text(d, "world-title") or kind != "gauge":
        raise Failed("not a gauge: %r, drawn as %r" % (text(d, "world-title"), kind))
    ActionChains(d).move_to_element(d.find_element("tag name", "body")).click().perform()
    def settled():
        # World lines come twice a second while the head moves, one more once it stands.
        a = view(d, "angles")
        time.sleep(0.7)
        return a == view(d, "angles") and a

    for keys, axis in (([Keys.ARROW_LEFT], 0), ([Keys.ARROW_UP], 1)):
        before = wait("the head at rest", settled, 5)
        hold(d, keys, 0.8)
        wait("the %s angle to move" % ("pan", "tilt")[axis],
             lambda: abs(view(d, "angles")[axis] - before[axis]) > 10, 5)
        after = wait("the head at rest", settled, 5)
        if abs(after[1 - axis] - before[1 - axis]) > 1:
            raise Failed("%s moved the other angle: %s to %s" % (keys, before, after))
    if path:
        d.execute_script("document.getElementById('world-panel').scrollIntoView({block: 'end'})")
        d.save_screenshot(path)
    errors = console_errors(d)
    if errors:
        raise Failed("console errors: %s" % errors)
    print("world-head: %s" % text(d, "world-text"))


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    url, trace, check = sys.argv[1:4]
    d = browser(phone=check in ("phone", "world-phone"))
    try:
        if check == "page":
            check_page(d, url, trace)
        elif check == "keys":
            check_keys(d, url, trace)
        elif check == "phone":
            check_phone(d, url, trace, sys.argv[4] if len(sys.argv) > 4 else "")
        elif check == "battery":
            check_battery(d, url, trace)
        elif check == "fleet":
            check_fleet(d, url, sys.argv[4], int(sys.argv[5]))
        elif check in ("world", "world-phone"):
            check_world(d, url, trace, sys.argv[4] if len(sys.argv) > 4 else "", check == "world-phone")
        elif check == "world-head":
            check_world_head(d, url, trace, sys.argv[4] if len(sys.argv) > 4 else "")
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
        shutil.rmtree(PROFILE, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
