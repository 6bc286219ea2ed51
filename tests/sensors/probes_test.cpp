// Board status probes: CPU temperature, program version, IPv4 address.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/log.h"
#include "sensors/heat.h"
#include "sensors/ip.h"
#include "support/part_test.h"

namespace {

// A temporary root with the daemon's log open in it; new_log() returns what was
// logged since the last call.
class ProbeTest : public PartTest {
protected:
    // The log is off here because SetUp() opens it itself, with settings that name the thermal
    // file inside the temporary root.
    ProbeTest() : PartTest(Start{.log = false, .board = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        Settings s;
        s.thermal_path = root.file("thermal_temp");
        ASSERT_TRUE(root.open_log(s));
    }
    // Reads the whole log and returns what lies beyond the part already seen. Tests call it once
    // before the probe and drop the result, so that lines from the setup do not count as the
    // probe's.
    std::string new_log()
    {
        std::string all = read_file(root.file("log/log.log"));
        std::string fresh = all.size() > seen_ ? all.substr(seen_) : "";
        seen_ = all.size();
        return fresh;
    }

private:
    // Length of the log at the last new_log(), in bytes.
    size_t seen_ = 0;
};

struct HeatCase {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    int result;
    std::string text;  // temperature afterwards
    float value;  // temp_str afterwards
    std::string logged;  // "" : nothing logged
    // Start of the one line expected on stderr; the test adds the system's text for ENOENT. Empty
    // means that stderr must stay empty.
    std::string stderr_has;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const HeatCase& c, std::ostream* os) { *os << c.name; }

// The buffers start each case from a previous reading, so "unchanged" is visible.
constexpr const char* kPrevText = "33.30°C";
constexpr float kPrevValue = 33.3f;

// The file holds thousandths of a degree: 45230 gives 45.23. Text that is no number counts as 0
// and is still a reading, while an empty file leaves both values as they were; both return 0. Only
// the file that cannot be opened returns 1.
const HeatCase kHeatCases[] = {
    {"millidegrees", "45230\n", 0, "45.23°C", 45.23f, "[DEBUG] CPU 温度: 45.23°C", ""},
    {"leading_blanks_negative", "  -5000\n", 0, "-5.00°C", -5.0f, "CPU 温度: -5.00°C", ""},
    {"trailing_garbage", "51000abc\n", 0, "51.00°C", 51.0f, "CPU 温度: 51.00°C", ""},
    {"not_a_number", "hot\n", 0, "0.00°C", 0.0f, "CPU 温度: 0.00°C", ""},
    {"empty_file", "", 0, kPrevText, kPrevValue, "", ""},
    {"missing_file", std::nullopt, 1, kPrevText, kPrevValue, "", "无法打开温度文件: "},
    // 19 digits: the value is kept as a number, but its text would overflow the buffer.
    {"absurd_value", "9999999999999999999\n", 0, kPrevText, 1e16f, "CPU 温度: 10000000", ""},
    // Only the first 19 bytes are read: "0000000000000000452" of 45230 behind 16 zeros.
    {"line_longer_than_19_bytes", "000000000000000045230\n", 0, "0.45°C", 0.452f, "CPU 温度: 0.45°C", ""},
};

class HeatTest : public ProbeTest, public ::testing::WithParamInterface<HeatCase> {};

TEST_P(HeatTest, ReadsThermalZone)
{
    const HeatCase& c = GetParam();
    if (c.content)
        root.write("thermal_temp", *c.content);
    strcpy(temperature, kPrevText);
    temp_str = kPrevValue;
    // Moves the mark past what the setup logged; otherwise the check for an empty log below could
    // see those lines.
    new_log();

    testing::internal::CaptureStderr();
    int rc = heat_tem();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, c.result);
    EXPECT_STREQ(temperature, c.text.c_str());
    // Compares within a few units in the last place, as a division by 1000 need not give exactly
    // the float nearest to the literal.
    EXPECT_FLOAT_EQ(temp_str, c.value);
    std::string log = new_log();
    if (c.logged.empty()) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    if (c.stderr_has.empty()) {
        EXPECT_EQ(err, "");
    } else {
        // The whole output is compared, not a part of it, so a second message would fail the case
        // too.
        EXPECT_EQ(err, c.stderr_has + strerror(ENOENT) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeatTest, ::testing::ValuesIn(kHeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    std::optional<std::string> content;
    // Includes the line feed where one was read, as the version is compared in full.
    const char* version;  // nullptr: no version
    std::string logged;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// The line feed stays in the version, and the log shows it as a backslash and an n. At most 29
// characters are taken: of "v" and 40 digits, "v" and the first 28 digits remain, without a feed.
// A missing and an empty file both give no version and differ only in the line logged.
const VersionCase kVersionCases[] = {
    {"line_with_feed", "1.4.2\nsecond line\n", "1.4.2\n", "[DEBUG] 读取到文件内容: 1.4.2\\n\n"},
    {"no_feed", "2.0", "2.0", "读取到文件内容: 2.0"},
    {"longer_than_29", "v1234567890123456789012345678901234567890\n", "v1234567890123456789012345678",
     "读取到文件内容: v1234567890123456789012345678\n"},
    {"missing", std::nullopt, nullptr, "[DEBUG] 版本文件无\n"},
    {"empty", "", nullptr, "[DEBUG] 文件为空，等待中...\n"},
};

class VersionTest : public ProbeTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, ReadsFirstLine)
{
    const VersionCase& c = GetParam();
    if (c.content)
        root.write("version.conf", *c.content);
    new_log();

    const char* v = program_version();

    if (c.version == nullptr) {
        EXPECT_EQ(v, nullptr);
    } else {
        // Stops the test here on null, since the comparison below needs a string.
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.version);
    }
    std::string log = new_log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An interface list built by the test, linked in the given order.
struct Iface {
    const char* name;
    const char* ipv4;  // nullptr: see family
    int family;  // AF_INET, AF_INET6 or 0 (no address)
    unsigned flags;
};

// The nodes point at one another and into addrs_, so both vectors get their full size in the
// constructor and never grow; a reallocation would leave those pointers dangling. A copy would
// still point into the object it was copied from, so pass head() around, not the list.
class IfList {
public:
    explicit IfList(const std::vector<Iface>& ifs) : nodes_(ifs.size()), addrs_(ifs.size())
    {
        for (size_t i = 0; i < ifs.size(); ++i) {
            ifaddrs& n = nodes_[i];
            n = {};
            // ifa_name is a plain char*, hence the cast. The name is borrowed, not copied, and has
            // to outlive the list; the cases use string literals.
            n.ifa_name = const_cast<char*>(ifs[i].name);
            n.ifa_flags = ifs[i].flags;
            n.ifa_next = i + 1 < ifs.size() ? &nodes_[i + 1] : nullptr;
            // sockaddr_storage is large enough and aligned for both address families, so one slot
            // type serves each interface.
            sockaddr_storage& st = addrs_[i];
            st = {};
            if (ifs[i].family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&st);
                in->sin_family = AF_INET;
                EXPECT_EQ(inet_pton(AF_INET, ifs[i].ipv4, &in->sin_addr), 1);
                n.ifa_addr = reinterpret_cast<sockaddr*>(&st);
            } else if (ifs[i].family == AF_INET6) {
                // The address is the same for every IPv6 entry, as the cases depend on the family
                // alone. With family 0 neither branch runs and ifa_addr stays null, as for an
                // interface without an address.
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&st);
                in6->sin6_family = AF_INET6;
                EXPECT_EQ(inet_pton(AF_INET6, "fe80::1", &in6->sin6_addr), 1);
                n.ifa_addr = reinterpret_cast<sockaddr*>(&st);
            }
        }
    }
    const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

private:
    std::vector<ifaddrs> nodes_;
    std::vector<sockaddr_storage> addrs_;
};

constexpr unsigned kUp = 0x1;  // IFF_UP
constexpr unsigned kLoop = 0x8;  // IFF_LOOPBACK

struct WalkCase {
    const char* name;
    std::vector<Iface> list;
    const char* expected;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Occurs in none of the lists, so finding it afterwards proves that the walk left the buffer
// alone.
constexpr const char* kPrevIp = "10.9.8.7";

const WalkCase kWalkCases[] = {
    {"ethernet_after_loopback",
     {{"lo", "127.0.0.1", AF_INET, kUp | kLoop}, {"eth0", "192.168.1.20", AF_INET, kUp}},
     "192.168.1.20"},
    {"last_of_two_wins", {{"eth0", "10.0.0.5", AF_INET, kUp}, {"wlan0", "192.168.4.7", AF_INET, kUp}}, "192.168.4.7"},
    {"loopback_listed_last_is_not_skipped",
     {{"eth0", "10.0.0.5", AF_INET, kUp}, {"lo", "127.0.0.1", AF_INET, kUp | kLoop}},
     "127.0.0.1"},
    {"down_interface_counts", {{"eth0", "10.0.0.5", AF_INET, kUp}, {"eth1", "172.16.0.9", AF_INET, 0}}, "172.16.0.9"},
    {"ipv6_and_no_address_after_ipv4_ignored",
     {{"eth0", "255.255.255.255", AF_INET, kUp}, {"eth0", nullptr, AF_INET6, kUp}, {"tun0", nullptr, 0, kUp}},
     "255.255.255.255"},
    {"no_ipv4_keeps_previous", {{"eth0", nullptr, AF_INET6, kUp}, {"can0", nullptr, 0, kUp}}, kPrevIp},
    {"empty_list_keeps_previous", {}, kPrevIp},
};

class IpWalkTest : public ProbeTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(IpWalkTest, LastIpv4Wins)
{
    const WalkCase& c = GetParam();
    IfList list(c.list);
    strcpy(ip_address, kPrevIp);
    new_log();

    ipaddr_walk(list.head());

    EXPECT_STREQ(ip_address, c.expected);
    EXPECT_NE(new_log().find(std::string("[DEBUG] ip:") + c.expected + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, IpaddrReadsTheSystemList)
{
    // What the system lists right now, walked independently.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // Overwritten by each IPv4 entry, so it ends as the last one, the same rule the walk is held
    // to.
    std::string last;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            last = text;
        }
    }
    freeifaddrs(list);
    ASSERT_FALSE(last.empty()) << "no IPv4 address on this host (not even loopback)";

    // Emptied so that an address left by an earlier test cannot pass for a fresh one.
    ip_address[0] = '\0';
    new_log();
    EXPECT_EQ(ipaddr(), 0);
    EXPECT_EQ(std::string(ip_address), last);
    EXPECT_NE(new_log().find("ip:" + last + "\n"), std::string::npos);
}

}  // namespace
