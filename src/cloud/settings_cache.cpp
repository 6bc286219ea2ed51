#include "cloud/settings_cache.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/request.h"
#include "common/config.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "common/shared_state.h"
#include "platform/files.h"

namespace {

// Far above the few members written; anything larger is not ours.
constexpr off_t kCacheMax = 4096;

// Reads errno, so call it straight after the step that failed. It needs the GNU strerror_r, which
// returns the text's address, not always that of buf.
std::string errno_text(const char* what)
{
    char buf[128];  // strerror_r: strerror may share one buffer between threads
    return std::string(what) + ": " + strerror_r(errno, buf, sizeof buf);
}

// Opens the temporary file afresh in the folder: a leftover of a power cut (or a link
// planted in its place) is removed, never written through.
int open_temporary(int dir, const std::string& name)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        unlinkat(dir, name.c_str(), 0);
    }
    return -1;
}

const cJSON* member(const cJSON* root, const char* name) { return cJSON_GetObjectItemCaseSensitive(root, name); }

// cJSON_IsNumber is false for a null item, so a missing member fails like one of the wrong type
// and valuedouble is not read through null.
bool finite_number(const cJSON* item) { return cJSON_IsNumber(item) && std::isfinite(item->valuedouble); }

std::string read_text(const std::string& path, std::string& why)
{
    // Not blocking: a FIFO there must not hold the start-up until a writer comes. The
    // folder may be the desktop user's: the file is believed only when root wrote it.
    const int fd = platform::open_owned(path, O_RDONLY | O_NONBLOCK, 0, why);
    if (fd < 0) {
        if (errno == ENOENT)
            why = "missing";
        else if (why.starts_with(path + " "))
            why.erase(0, path.size() + 1);  // the line names the file already
        return "";
    }
    why.clear();
    std::string text;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if ((st.st_mode & 07777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("mode ") + mode + ", not 600";
    } else if (st.st_size > kCacheMax) {
        why = "malformed (larger than " + std::to_string(kCacheMax) + " bytes)";
    } else {
        char buf[kCacheMax + 1];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            if (text.size() > static_cast<size_t>(kCacheMax))
                break;
        }
        if (n < 0)
            why = errno_text("cannot be read");
    }
    close(fd);
    return why.empty() ? text : "";
}

}  // namespace

// An empty result means that cJSON could not build or print the object. The time passes through a
// double, which is exact for whole numbers up to 2^53.
std::string settings_cache_text(long long saved)
{
    JsonPtr root(cJSON_CreateObject());
    if (!root)
        return "";
    topic_middle_value();
    cJSON_AddStringToObject(root.get(), "device_id", TOPIC3);
    cJSON_AddNumberToObject(root.get(), "saved", static_cast<double>(saved));
    cJSON_AddBoolToObject(root.get(), "enable_buzzer", enable_buzzer_value);
    cJSON_AddNumberToObject(root.get(), "warn_voltage", warn_voltage_value);
    cJSON_AddNumberToObject(root.get(), "err_voltage", err_voltage_value);
    cJSON_AddNumberToObject(root.get(), "shot_speed", shot_speed_value);
    char* printed = cJSON_PrintUnformatted(root.get());
    std::string text = printed ? std::string(printed) + "\n" : "";
    cJSON_free(printed);
    return text;
}

int settings_cache_write(const std::string& path, std::string& why)
{
    const std::string text = settings_cache_text(static_cast<long long>(std::time(nullptr)));
    if (text.empty()) {
        why = "out of memory";
        return -1;
    }
    // Everything happens inside the folder reached without a link: a folder swapped for a
    // link to another place afterwards does not move where root writes.
    const size_t slash = path.rfind('/');
    const std::string dir_path = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::string tmp = path + ".tmp";
    const int dir = platform::open_folder_nofollow(dir_path, why);
    if (dir < 0) {
        why = "cannot create " + tmp + ": " + why;
        return -1;
    }
    const int fd = open_temporary(dir, name + ".tmp");
    if (fd < 0) {
        why = errno_text(("cannot create " + tmp).c_str());
        close(dir);
        return -1;
    }
    // Synced before the rename: a power cut leaves the old cache or the new one, whole.
    bool ok = fchmod(fd, 0600) == 0 && platform::write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (!ok)
        why = errno_text(("cannot write " + tmp).c_str());
    if (close(fd) != 0 && ok) {
        ok = false;
        why = errno_text(("cannot write " + tmp).c_str());
    }
    if (ok && renameat(dir, (name + ".tmp").c_str(), dir, name.c_str()) != 0) {
        ok = false;
        why = errno_text("cannot rename the temporary file onto it");
    }
    if (!ok)
        unlinkat(dir, (name + ".tmp").c_str(), 0);
    else
        (void)fsync(dir);  // the rename itself must reach the disk too; the file is whole either way
    close(dir);
    return ok ? 0 : -1;
}

int settings_cache_read(const std::string& path, long long& age_s, std::string& why)
{
    why.clear();
    const std::string text = read_text(path, why);
    if (!why.empty())
        return -1;
    JsonPtr root(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(root.get())) {
        why = "malformed (not a JSON object)";
        return -1;
    }
    const cJSON* device_id = member(root.get(), "device_id");
    const cJSON* saved = member(root.get(), "saved");
    const cJSON* buzzer = member(root.get(), "enable_buzzer");
    const cJSON* warn = member(root.get(), "warn_voltage");
    const cJSON* err = member(root.get(), "err_voltage");
    const cJSON* shot = member(root.get(), "shot_speed");
    // Every value checked before any is taken: a damaged file is not half believed.
    const char* bad = !cJSON_IsString(device_id) ? "device_id"
                      : !finite_number(saved)    ? "saved"
                      : !cJSON_IsBool(buzzer)    ? "enable_buzzer"
                      : !finite_number(warn)     ? "warn_voltage"
                      : !finite_number(err)      ? "err_voltage"
                      : !finite_number(shot) || shot->valuedouble < 0.0 || shot->valuedouble > 1.0 ? "shot_speed"
                                                                                                  : nullptr;
    if (bad) {
        why = std::string("malformed (\"") + bad + "\" missing or out of range)";
        return -1;
    }
    // Only what an answer could have left in force: the same limits as the answers'.
    if (std::string fault = thresholds_fault(warn->valuedouble, err->valuedouble); !fault.empty()) {
        why = "malformed (" + fault + ")";
        return -1;
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    if (saved->valuedouble > static_cast<double>(now)) {
        why = "saved " + std::to_string(static_cast<long long>(saved->valuedouble) - now) + " s in the future";
        return -1;
    }
    topic_middle_value();
    if (std::strcmp(device_id->valuestring, TOPIC3) != 0) {
        why = "kept for device " + log_escape(device_id->valuestring) + ", not " + TOPIC3;
        return -1;
    }
    enable_buzzer_value = cJSON_IsTrue(buzzer);
    warn_voltage_value = warn->valuedouble;
    err_voltage_value = err->valuedouble;
    shot_speed_value = shot->valuedouble;
    age_s = now - static_cast<long long>(saved->valuedouble);
    return 0;
}

void settings_cache_settle(bool answer_taken)
{
    const std::string& path = settings().settings_cache;
    if (path.empty())
        return;
    std::string why;
    if (answer_taken) {
        if (settings_cache_write(path, why) != 0)
            my_zlog_warn("settings cache %s not written: %s", path.c_str(), why.c_str());
        // Also after a failed write: the values just taken from the service stay in force and the
        // older file is not read over them.
        return;
    }
    long long age_s = 0;
    if (settings_cache_read(path, age_s, why) != 0) {
        my_zlog_warn("settings cache %s ignored: %s; the initial settings stay", path.c_str(), why.c_str());
        return;
    }
    my_zlog_notice("no settings taken from the service: the cached ones of %s are used, saved %lld s ago (warn_voltage "
                   "%.2f, err_voltage %.2f, enable_buzzer %s, shot_speed %.2f)",
                   path.c_str(), age_s, warn_voltage_value, err_voltage_value, enable_buzzer_value ? "true" : "false",
                   shot_speed_value);
}
