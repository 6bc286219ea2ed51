// Files the daemon replaces by a rename reach the disk before the rename: a power cut
// just after it must leave the new content, never an empty file under the old name.
// Seen through a preloaded shim that records every sync and rename of the daemon.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/http_server.h"
#include "support/poll.h"
#include "support/scenario.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Both the ID file and the command topic are built from this one ID, so the daemon listens where
// id_change publishes.
constexpr const char* kId = "RC010100000071";
constexpr const char* kAnswer =
    R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.0,"err_voltage":10.5}})";

// Targets are matched against the record by exact text, so symbolic links in the root are resolved
// first; when realpath fails, the path comes back as given.
std::string real_path(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

struct Record {
    std::vector<std::string> synced;  // files synced so far, at each rename
    struct Rename {
        std::string from, to;
        bool from_synced;
    };
    std::vector<Rename> renames;
};

// Replays the shim's lines in order: "sync PATH" or "rename FROM TO". Words split at white space,
// so the paths must hold none; a rename line without its second path is skipped.
Record read_record(const std::string& path)
{
    Record r;
    std::istringstream in(read_file(path));
    std::string what, a, b;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        words >> what >> a;
        if (what == "sync") {
            r.synced.push_back(a);
        } else if (what == "rename" && (words >> b)) {
            // Only syncs on earlier lines count: "sync /r/x.tmp" then "rename /r/x.tmp /r/x" gives
            // true, the reverse order false.
            bool synced = false;
            for (const std::string& s : r.synced)
                synced = synced || s == a;
            r.renames.push_back({a, b, synced});
        }
    }
    return r;
}

// Finds the first rename onto the path, or nullptr. The result points into r, so r must outlive
// it.
const Record::Rename* rename_onto(const Record& r, const std::string& to)
{
    for (const Record::Rename& x : r.renames) {
        if (x.to == to)
            return &x;
    }
    return nullptr;
}

// The callback renamed reads the record afresh at each call, so run can poll it until the file is
// in place.
struct DurableCase {
    const char* name;
    const char* file;  // in the root, replaced by a rename
    // Starts the daemon with this environment and brings it to write the file.
    std::function<void(const TempDir& root, std::vector<std::string> env, const std::function<bool()>& renamed)> run;
};
void PrintTo(const DurableCase& c, std::ostream* os) { *os << c.name; }

class DurableWrite : public ::testing::TestWithParam<DurableCase> {};

TEST_P(DurableWrite, FileIsSyncedBeforeItIsRenamedIntoPlace)
{
    const DurableCase& c = GetParam();
    // The record lives in a directory of its own, apart from the daemon's root.
    TempDir root, own;
    root.write("Deviceld.txt", std::string(kId) + "\n");
    const std::string record = own.file("sync.log");
    const std::string target = real_path(root.path()) + "/" + c.file;
    std::vector<std::string> env{std::string("LD_PRELOAD=") + RCNODE_SYNC_ORDER_SHIM, "RCNODE_TEST_SYNC_LOG=" + record,
                                 "ASAN_OPTIONS=verify_asan_link_order=0"};  // the shim comes before the sanitizer
    c.run(root, env, [&] { return rename_onto(read_record(record), target) != nullptr; });

    const Record r = read_record(record);
    const Record::Rename* onto = rename_onto(r, target);
    // A failed ASSERT inside run ends only that function, not this test, so the rename may still
    // be absent here.
    ASSERT_NE(onto, nullptr) << "no rename onto " << target << "\n" << read_file(record);
    EXPECT_TRUE(onto->from_synced) << onto->from << " renamed onto " << target << " before it was synced\n"
                                   << read_file(record);
}

void id_change(const TempDir& root, std::vector<std::string> env, const std::function<bool()>& renamed)
{
    // Declared before the daemon and the client, so it is destroyed after both.
    Broker broker;
    ASSERT_TRUE(broker.start());
    for (std::string& e : broker.daemon_env())
        env.push_back(e);
    DaemonProcess d(root.path(), env);
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(
        publish_until(app, protocol::command_topic(kId), rename_command("RC010100000072", "202612220430"), renamed))
        << d.log_text();
    // The match is exact: the new ID replaces the old one, and no newline follows it.
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000072");
}

// Needs no command: the daemon fetches the settings from the local server and writes the cache
// itself.
void settings_cache(const TempDir& root, std::vector<std::string> env, const std::function<bool()>& renamed)
{
    HttpServer service([](const HttpRequest&) { return reply(200, kAnswer); });
    env.push_back("RCNODE_SETTINGS_URL=" + service.url("/api/v1/device/config"));
    env.push_back("RCNODE_SETTINGS_CACHE=" + root.file("settings.last.json"));
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(poll_until(renamed, 10s)) << d.log_text();
    // Matching a prefix accepts the answer's 11.0 written back as either 11 or 11.0.
    EXPECT_NE(root.read("settings.last.json").find("\"warn_voltage\":11"), std::string::npos);
}

// Each file name must be the one its function makes the daemon write, or renamed never turns true.
INSTANTIATE_TEST_SUITE_P(Daemon, DurableWrite,
                         ::testing::Values(DurableCase{"IdChange", "Deviceld.txt", id_change},
                                           DurableCase{"SettingsCache", "settings.last.json", settings_cache}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
