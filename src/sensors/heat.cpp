/*
 * Reads the first line of two small text files, the CPU temperature and the program version, into
 * global buffers that callers share. Each call overwrites what the previous one left there.
 */
#include "sensors/heat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/config.h"
#include "common/log.h"
#include "common/log_escape.h"

char temperature[20] = "";
float temp_str = 0.0f;
char buffer_version[30] = "";

namespace {
struct FileCloser {
    void operator()(FILE* f) const { (void)fclose(f); }  // read only
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

int heat_tem()
{
    File f(fopen(settings().thermal_path.c_str(), "r"));
    if (!f) {
        perror("无法打开温度文件");
        return 1;
    }
    char line[20];
    if (fgets(line, sizeof line, f.get()) != nullptr) {
        // Thousandths of a degree: "48312" becomes 48.312 and the text "48.31°C". A line without a
        // number gives 0.
        temp_str = static_cast<float>(strtod(line, nullptr)) / 1000.0f;
        // An absurd reading (many digits) does not fit the text buffer; the text then
        // keeps the last reading instead of a cut-off number.
        char text[64];
        int n = snprintf(text, sizeof text, "%.2f°C", static_cast<double>(temp_str));
        if (n >= 0 && static_cast<size_t>(n) < sizeof temperature) {
            memcpy(temperature, text, static_cast<size_t>(n) + 1);
        }
        my_zlog_debug("CPU 温度: %.2f°C", static_cast<double>(temp_str));
    }
    // Also reached when nothing could be read from the opened file; both globals then keep their
    // last values.
    return 0;
}

char* program_version()
{
    File f(fopen(root_path("version.conf").c_str(), "r"));
    if (!f) {
        my_zlog_debug("版本文件无");
        return nullptr;
    }
    if (fgets(buffer_version, sizeof buffer_version, f.get()) != nullptr) {
        f.reset();
        my_zlog_debug("读取到文件内容: %s", log_escape(buffer_version).c_str());
        // Points at the global buffer, so the caller must not free it; a line ending that fitted
        // is still in it.
        return buffer_version;
    }
    my_zlog_debug("文件为空，等待中...");
    return nullptr;
}
