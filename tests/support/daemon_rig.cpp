/*
 * Brings up a whole test setup in order: root files, broker, optional settings service, the test's
 * client and last the daemon. start_parts() does everything but the daemon and succeeds once;
 * start_daemon() can be called again to replace the daemon while the rest keeps running. Readiness
 * is read from the broker's log, so the broker needs log_all.
 */
#include "support/daemon_rig.h"

#include <utility>

#include "common/protocol.h"
#include "support/poll.h"
#include "support/scenario.h"

// broker reads options_, since the parameter has been moved from by then.
DaemonRig::DaemonRig(Options options)
    : options_(std::move(options)), id_(options_.id), broker(options_.broker), app(broker)
{}

std::string DaemonRig::command_topic() const { return protocol::command_topic(id_); }

std::vector<std::string> DaemonRig::daemon_env() const
{
    std::vector<std::string> env = broker.daemon_env();
    if (service)
        env.push_back("RCNODE_SETTINGS_URL=" + service->url("/api/v1/device/config"));
    // Added last, so a test's own entry overrides the addresses above.
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    return env;
}

::testing::AssertionResult DaemonRig::start(std::chrono::milliseconds timeout)
{
    return start_daemon(options_.id, timeout);
}

::testing::AssertionResult DaemonRig::start_parts(const std::string& id)
{
    // A file the test wrote beforehand is kept.
    if (!root.exists("Deviceld.txt"))
        root.write("Deviceld.txt", id + "\n");
    if (!options_.version.empty())
        root.write("version.conf", options_.version);
    if (!broker.start())
        return ::testing::AssertionFailure() << "the broker did not start";
    if (options_.settings) {
        const std::string answer = *options_.settings;
        service = std::make_unique<HttpServer>([answer](const HttpRequest&) { return reply(200, answer); });
    }
    if (!app.connect())
        return ::testing::AssertionFailure() << "the test's client did not connect to the broker";
    // Done before the daemon starts, so its first messages are not missed.
    for (const std::string& topic : options_.subscribe) {
        if (!app.subscribe(topic))
            return ::testing::AssertionFailure() << "the test's client could not subscribe to " << topic;
    }
    // Set only when every part is up; after a failure the next start_daemon() tries the parts
    // again.
    parts_started_ = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonRig::start_daemon(const std::string& id, std::chrono::milliseconds timeout)
{
    if (!parts_started_) {
        ::testing::AssertionResult parts = start_parts(id);
        if (!parts)
            return parts;
    }
    id_ = id;
    const std::string topic = command_topic();
    daemon.reset();  // as a reboot ends it
    // The log spans earlier daemons, so only a rise counts: after one earlier subscription, before
    // is 1 and the new daemon must bring it to 2. The old daemon is ended first so that it cannot
    // add to the count.
    const int before = broker.subscriptions(topic);
    daemon = std::make_unique<DaemonProcess>(root.path(), daemon_env());
    if (poll_until([&] { return broker.subscriptions(topic) > before; }, timeout))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the daemon never subscribed to " << topic << "\n"
                                         << daemon->log_text() << daemon->stderr_text();
}

::testing::AssertionResult DaemonRig::commands_count(const std::string& command, const std::function<bool()>& seen,
                                                     std::chrono::milliseconds limit)
{
    if (publish_until(app, command_topic(), command, seen, limit))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the command never took effect: " << command << "\n" << daemon->log_text();
}
