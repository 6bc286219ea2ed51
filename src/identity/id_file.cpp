#include "identity/id_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config.h"

std::string id_file_path() { return root_path("Deviceld.txt"); }

IdFileRead read_id_file(const std::string& path, char* buf, std::size_t size)
{
    IdFileRead r;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return r;
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        r.state = IdFileState::NotRegular;
        r.what = S_ISFIFO(st.st_mode)                         ? "a FIFO, not a regular file"
                 : S_ISDIR(st.st_mode)                        ? "a directory, not a regular file"
                 : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device, not a regular file"
                                                              : "not a regular file";
        return r;
    }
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
