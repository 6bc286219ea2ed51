// A long log run stays within what its rule allows: 100 MB through the daemon's line format
// (25 MB outside RCNODE_SOAK=1), rotated by size with a count of archives, or rolled over
// by day and kept for 30 days as the shipped configuration does. No line is torn.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.h"
#include "zlog/zlog_fixture.h"

namespace {

constexpr uint64_t kMB = 1024 * 1024;
constexpr size_t kMessage = 1000;

class LogVolume : public ZlogTest {
protected:
    void open_log(const std::string& limit)
    {
        dir.write("zlog.conf", "[global]\nstrict init = true\nfile perms = 600\n[formats]\n"
                               "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.*    \"" +
                                   dir.file("log.log") + "\", " + limit + "; millisecond\n");
        ASSERT_EQ(zlog_init(dir.file("zlog.conf").c_str()), 0);
        cat = zlog_get_category("my_log");
        ASSERT_NE(cat, nullptr);
    }
    // Lines of one length: the time stamp, "[INFO] " and the message.
    static size_t line_length() { return std::strlen("2024-03-05 06:07:08.009 [INFO] ") + kMessage + 1; }
    // Writes about `bytes` of lines; the message names the writer.
    void write(uint64_t bytes, char who)
    {
        const std::string message(kMessage, who);
        for (uint64_t done = 0; done < bytes; done += line_length())
            zlog_info(cat, "%s", message.c_str());
    }
    // Name -> size of every file in the log directory but the configuration.
    std::map<std::string, uint64_t> files() const
    {
        std::map<std::string, uint64_t> out;
        if (DIR* d = opendir(dir.path().c_str())) {
            while (const dirent* e = readdir(d)) {
                struct stat st {};
                if (e->d_name[0] != '.' && std::strcmp(e->d_name, "zlog.conf") != 0 &&
                    stat(dir.file(e->d_name).c_str(), &st) == 0)
                    out[e->d_name] = static_cast<uint64_t>(st.st_blocks) * 512;
            }
            closedir(d);
        }
        return out;
    }
    static uint64_t total(const std::map<std::string, uint64_t>& f)
    {
        uint64_t n = 0;
        for (const auto& [name, bytes] : f)
            n += bytes;
        return n;
    }
    // Every line whole: one length, one writer's letter throughout its message.
    void expect_whole_lines(const std::string& name) const
    {
        std::istringstream in(dir.read(name));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            ++n;
            ASSERT_EQ(line.size() + 1, line_length()) << name << " line " << n;
            const std::string message = line.substr(line.size() - kMessage);
            ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos) << name << " line " << n;
        }
        EXPECT_GT(n, 0) << name;
    }

    zlog_category_t* cat = nullptr;
};

TEST_F(LogVolume, SizeRotationKeepsTheCountOfArchivesFromFourThreads)
{
    const uint64_t volume = soak_or(25, 100) * kMB;
    const uint64_t limit = volume / 10;
    open_log(std::to_string(limit / kMB) + "MB * 3");
    std::vector<std::thread> writers;
    for (char who : {'a', 'b', 'c', 'd'})
        writers.emplace_back([&, who] { write(volume / 4, who); });
    for (std::thread& w : writers)
        w.join();
    zlog_fini();

    const auto f = files();
    std::vector<std::string> names;
    for (const auto& [name, bytes] : f)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"log.log", "log.log.1", "log.log.2", "log.log.3"}));
    for (const auto& [name, bytes] : f)
        EXPECT_LE(bytes, limit + 4096) << name;
    EXPECT_LE(total(f), 4 * (limit + 4096));
    for (const std::string& name : names)
        expect_whole_lines(name);
}

TEST_F(LogVolume, DayRolloverKeepsThirtyDaysAsShipped)
{
    // Forty days of lines; the engine's clock moves on a day at a time.
    const uint64_t per_day = soak_or(25, 100) * kMB / 40;
    set_time(2024, 1, 1);
    open_log("30D");
    for (int day = 0; day < 40; ++day) {
        set_time(2024, 1, 1 + day);  // normalised: day 40 is 2024-02-09
        write(per_day, static_cast<char>('a' + day % 26));
    }
    zlog_fini();

    const auto f = files();
    // Today's file and the archives of the 30 days before it, none older.
    EXPECT_EQ(f.size(), 31u);
    EXPECT_TRUE(f.count("log.log"));
    EXPECT_TRUE(f.count("log.log.20240110")) << "the oldest day kept";
    EXPECT_FALSE(f.count("log.log.20240109")) << "older than 30 days";
    EXPECT_LE(total(f), 31 * (per_day + kMB / 8));
    expect_whole_lines("log.log");
    expect_whole_lines("log.log.20240110");
}

}  // namespace
