/*
 * Turns the first line of an ID file into a model key, a topic ID and a model profile.
 * read_id_file makes one attempt and reports a state instead of waiting, and parse_id_line splits
 * the bytes it stored. read_device_id_once joins the two and turns to the newest backup when the
 * ID file yields no line. Lengths travel beside the buffers, so a NUL inside a line does not cut
 * it short.
 */
#include "identity/id_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "actuation/models.h"
#include "common/config.h"
#include "common/shared_state.h"
#include "identity/device_change.h"

IdFileRead read_id_file(const std::string& path, char* buf, std::size_t size)
{
    IdFileRead r;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Any failed open, not just an absent file, leaves the default state Missing.
    if (fd < 0)
        return r;
    struct stat st {};
    // Checking the open descriptor rather than the path means the file tested is the one read.
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        r.state = IdFileState::NotRegular;
        r.what = S_ISFIFO(st.st_mode)                         ? "a FIFO, not a regular file"
                 : S_ISDIR(st.st_mode)                        ? "a directory, not a regular file"
                 : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device, not a regular file"
                                                              : "not a regular file";
        return r;
    }
    // From here the stream owns fd, so fclose releases both; only a failed fdopen still needs
    // close.
    std::FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return r;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);  // a huge file is read only as far as the first line
    r.length = read_first_line(f, buf, size);
    (void)std::fclose(f);  // read only: nothing is lost if closing fails
    r.state = r.length > 0 ? IdFileState::Read : IdFileState::Empty;
    return r;
}

DeviceIdLine parse_id_line(std::string_view line)
{
    // "AB010112345678\n" loses its line feed, while a shorter line such as "AB0101\n" keeps it in
    // line and id.
    if (line.size() > kDeviceIdMax && line[kDeviceIdMax] == '\n')
        line = line.substr(0, kDeviceIdMax);
    DeviceIdLine d;
    d.line = std::string(line);
    d.id = std::string(line.substr(0, kDeviceIdMax));
    // Characters 3 to 6 name the model.
    d.key = std::string(line.substr(std::min<std::size_t>(line.size(), 2), 4));
    d.topic_safe = device_id_topic_safe(d.id);
    // An unsafe ID never gets a model, so topic_id becomes the fallback even if its key is known.
    if (d.topic_safe)
        d.model = model_by_key(d.key.c_str());
    d.topic_id = d.model ? d.id : kFallbackDeviceId;
    return d;
}

bool read_device_id_once(DeviceIdLine& out, std::string& why)
{
    const std::string path = root_path("Deviceld.txt");
    char line[30];  // as buffer_device
    const IdFileRead r = read_id_file(path, line, sizeof line);
    if (r.state == IdFileState::Read) {
        out = parse_id_line(std::string_view(line, r.length));
        return true;
    }
    // The call fills the shared backup buffer and its length, so the length is valid only after
    // it.
    if (const char* backup = read_device_back_fail()) {
        out = parse_id_line(std::string_view(backup, buffer_device_change_fail_length));
        return true;
    }
    why = path + (r.state == IdFileState::NotRegular ? std::string(" is ") + r.what : std::string(" is missing or empty")) +
          " and there is no backup in " + root_path("deviceback");
    return false;
}
