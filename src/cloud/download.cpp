// The file downloader: the whole body is held in memory, then written in one go.
#include "cloud/download.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <unistd.h>

#include "cloud/request.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "identity/file_helpers.h"

namespace {

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp)
{
    const size_t realsize = size * nmemb;
    if (!response_append(*static_cast<ResponseBuffer*>(userp), contents, realsize)) {
        my_zlog_warn("not enough memory (realloc returned NULL)\n");
        // Any count other than realsize makes libcurl end the transfer with an error, so
        // download_file never passes a half-received body to save.
        return 0;
    }
    return realsize;
}

// Writes the whole buffer; on a short write (a full disk) the partial file is removed.
void save(const char* path, const ResponseBuffer& chunk)
{
    FILE* fp = std::fopen(path, "wb");
    if (!fp) {
        std::fprintf(stderr, "无法打开文件 %s 进行写入\n", path);
        return;
    }
    bool whole = std::fwrite(chunk.bytes, 1, chunk.size, fp) == chunk.size;
    whole = std::fflush(fp) == 0 && whole;
    int saved = errno;
    whole = std::fclose(fp) == 0 && whole;
    if (!whole) {
        if (saved == 0)
            saved = errno;
        char why[128];  // strerror_r: strerror may share one buffer between threads
        std::fprintf(stderr, "写入文件失败 %s: %s\n", path, strerror_r(saved, why, sizeof why));
        ::unlink(path);
        return;
    }
    my_zlog_debug("文件已下载到: %s\n", log_escape(path).c_str());
}

}  // namespace

int download_file(const char* url, char* dir, char* name)
{
    if (create_directory_if_not_exists(dir) != 0)
        return 1;
    char path[1024];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    // A cut path would name some other file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        std::fprintf(stderr, "路径过长: %s/%s\n", dir, name);
        return 0;
    }
    if (file_exists(path)) {
        my_zlog_warn("文件已存在: %s\n跳过下载.\n", log_escape(path).c_str());
        return 0;
    }

    ResponseBuffer chunk{static_cast<char*>(std::malloc(1)), 0};
    if (!chunk.bytes)
        return 0;
    chunk.bytes[0] = '\0';
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (!curl) {
        std::free(chunk.bytes);
        curl_global_cleanup();
        return 0;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &chunk);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    CURLcode res = curl_easy_perform(curl);
    if (res != CURLE_OK)
        std::fprintf(stderr, "curl_easy_perform() 失败: %s\n", curl_easy_strerror(res));
    else
        save(path, chunk);

    curl_easy_cleanup(curl);
    std::free(chunk.bytes);
    curl_global_cleanup();
    return 0;
}
