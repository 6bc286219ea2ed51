// The remote settings: one POST to the settings service at start, its answer parsed into
// the globals that the battery alarm and the shot output read.
#include "cloud/request.h"
#include "cloud/settings_cache.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include "common/config.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "common/shared_state.h"

// Changes only when an answer carries a numeric errCode; an answer refused for want of "data" or
// "errCode" leaves the earlier value.
int32_t errCodeValue = 0;
std::string post;

bool response_append(ResponseBuffer& buffer, const void* bytes, std::size_t count)
{
    // The extra byte is for the terminator, which size leaves out: with 10 bytes held and 5
    // arriving, 16 are asked for and size ends at 15. The result goes into grown first, so that
    // after a failure buffer still owns its old block.
    char* grown = static_cast<char*>(std::realloc(buffer.bytes, buffer.size + count + 1));
    if (!grown)
        return false;
    buffer.bytes = grown;
    std::memcpy(buffer.bytes + buffer.size, bytes, count);
    buffer.size += count;
    buffer.bytes[buffer.size] = '\0';
    return true;
}

namespace {

// The answer is a few hundred bytes: a larger one is cut off rather than held.
constexpr std::size_t kAnswerMax = std::size_t{64} * 1024;

// curl calls this for each piece of the body as it arrives. Returning anything but realsize ends
// the transfer with an error, so a partial body never reaches analysis_request_json.
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp)
{
    const size_t realsize = size * nmemb;
    // The limit holds for the running total: 60000 bytes held plus 6000 arriving make 66000, above
    // 65536, and the whole piece is refused.
    if (static_cast<ResponseBuffer*>(userp)->size + realsize > kAnswerMax)
        return 0;  // curl stops the transfer with a write error
    if (!response_append(*static_cast<ResponseBuffer*>(userp), contents, realsize)) {
        std::puts("not enough memory (realloc returned NULL)");
        return 0;
    }
    return realsize;
}

// A number as the answer gave it, shortest form (1e+300, -5, 10.5).
std::string number_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

char* wirte_json()
{
    JsonPtr root(cJSON_CreateObject());
    if (!root)
        return nullptr;
    // Comes before TOPIC3 is read, as in settings_cache_text and settings_cache_read. Keep the
    // three alike, because the cache is accepted only when its device_id equals TOPIC3.
    topic_middle_value();
    cJSON_AddStringToObject(root.get(), "device_id", TOPIC3);
    char* text = cJSON_PrintUnformatted(root.get());
    if (text)
        my_zlog_debug("%s", text);
    return text;
}

std::string thresholds_fault(double warn, double err)
{
    for (auto [name, v] : {std::pair{"warn_voltage", warn}, std::pair{"err_voltage", err}}) {
        if (v != 0.0 && !(v >= kVoltsMin && v <= kVoltsMax))
            return std::string(name) + " " + number_text(v) + " V is outside " + number_text(kVoltsMin) + ".." +
                   number_text(kVoltsMax) + " V";
    }
    if ((warn != 0.0 || err != 0.0) && !(warn > err))
        return "warn_voltage " + number_text(warn) + " V is not above err_voltage " + number_text(err) + " V";
    return "";
}

namespace {

// Why item is not what the answer's member may hold; empty when it is.
std::string member_fault(const cJSON* item, const char* name)
{
    const std::string said = "\"" + std::string(name) + "\" ";
    if (std::strcmp(name, "enable_buzzer") == 0)
        return cJSON_IsBool(item) ? "" : said + "is not true or false";
    if (std::strcmp(name, "force_version") == 0)
        return cJSON_IsString(item) ? "" : said + "is not a text";
    if (!cJSON_IsNumber(item))
        return said + "is not a number";
    const double v = item->valuedouble;
    if (std::strcmp(name, "shot_speed") == 0)
        return v >= 0.0 && v <= 1.0 ? "" : said + number_text(v) + " is outside 0..1";
    return v >= kVoltsMin && v <= kVoltsMax ? ""
                                             : said + number_text(v) + " V is outside " + number_text(kVoltsMin) +
                                                   ".." + number_text(kVoltsMax) + " V";
}

int refuse(const std::string& why)
{
    my_zlog_warn("settings answer refused: %s; the settings in force stay", log_escape(why).c_str());
    return 7;
}

}  // namespace

int analysis_request_json(const char* text)
{
    JsonPtr root(cJSON_Parse(text));
    if (!root) {
        const char* where = cJSON_GetErrorPtr();
        std::fprintf(stderr, "Error before: [%s]\n", log_escape(where ? where : "").c_str());
        return 1;
    }
    cJSON* data = cJSON_GetObjectItem(root.get(), "data");
    if (!data) {
        my_zlog_warn("date数据段为空");
        return 2;
    }
    cJSON* err_code = cJSON_GetObjectItem(root.get(), "errCode");
    if (!err_code) {
        my_zlog_warn("errCode数据段为空");
        return 3;
    }
    if (!cJSON_GetObjectItem(root.get(), "errMsg"))
        my_zlog_warn("errMsg数据段为空");

    // A service in trouble says so in errCode: anything but the number 0 refuses the answer
    // ("internal error" with a null data must not switch the alarm off).
    if (!cJSON_IsNumber(err_code))
        return refuse("\"errCode\" is not a number");
    if (err_code->valuedouble != 0.0) {
        errCodeValue = err_code->valueint;  // cJSON's integer view: truncated, saturated
        my_zlog_warn("settings answer refused: \"errCode\" is %s, not 0; the settings in force stay",
                     number_text(err_code->valuedouble).c_str());
        return 6;
    }
    errCodeValue = 0;
    if (!cJSON_IsObject(data))
        return refuse("\"data\" is not an object");

    // Every member checked before any is taken.
    static constexpr const char* kMembers[] = {"enable_buzzer", "force_version", "warn_voltage", "err_voltage",
                                               "shot_speed"};
    for (const char* name : kMembers) {
        const cJSON* item = cJSON_GetObjectItem(data, name);
        if (!item)
            continue;
        if (std::string why = member_fault(item, name); !why.empty())
            return refuse(why);
    }
    cJSON* enable_buzzer = cJSON_GetObjectItem(data, "enable_buzzer");
    cJSON* force_version = cJSON_GetObjectItem(data, "force_version");
    cJSON* warn_voltage = cJSON_GetObjectItem(data, "warn_voltage");
    cJSON* err_voltage = cJSON_GetObjectItem(data, "err_voltage");
    cJSON* shot_speed = cJSON_GetObjectItem(data, "shot_speed");
    // A member left out keeps the value in force; the pair that results must make sense.
    const double warn = warn_voltage ? warn_voltage->valuedouble : warn_voltage_value;
    const double err = err_voltage ? err_voltage->valuedouble : err_voltage_value;
    if ((warn_voltage || err_voltage) && !(warn > err))
        return refuse("\"warn_voltage\" " + number_text(warn) + " V is not above \"err_voltage\" " + number_text(err) +
                      " V");

    if (enable_buzzer) {
        enable_buzzer_value = cJSON_IsTrue(enable_buzzer);
        my_zlog_debug("enable_buzzer: %s", enable_buzzer_value ? "true" : "false");
    }
    if (force_version)
        my_zlog_debug("force_versionptr: %s", log_escape(force_version->valuestring).c_str());
    if (warn_voltage) {
        warn_voltage_value = warn;
        my_zlog_debug("warn_voltage_value: %.2f", warn_voltage_value);
    }
    if (err_voltage) {
        err_voltage_value = err;
        my_zlog_debug("err_voltage_value: %.2f", err_voltage_value);
    }
    if (shot_speed) {
        shot_speed_value = shot_speed->valuedouble;
        my_zlog_debug("shot_speed_value: %.2f", shot_speed_value);
    }
    return 0;
}

// Once a handle exists, every outcome runs through settings_cache_settle and the releases at the
// end; a failed transfer does not return early.
int request_date()
{
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (!curl)
        return 1;

    // One byte holding the terminator makes an answer without a body the empty string, which the
    // parser refuses as not JSON.
    ResponseBuffer chunk{static_cast<char*>(std::malloc(1)), 0};
    if (chunk.bytes)
        chunk.bytes[0] = '\0';
    post = settings().settings_url;
    char* body = wirte_json();
    struct curl_slist* headers = nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, post.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the bytes, so body must live until
    // curl_easy_perform has returned; the same goes for the header list.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? std::strlen(body) : 0));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &chunk);
    // A service that accepts and never answers must not hold start-up for ever.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings().settings_timeout_s);
    // Keeps curl from using signals for its timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Refuses at once an answer that announces a greater length; WriteMemoryCallback catches one
    // that announces none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE, static_cast<long>(kAnswerMax));

    bool taken = false;
    CURLcode res = chunk.bytes ? curl_easy_perform(curl) : CURLE_OUT_OF_MEMORY;
    if (res != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    } else {
        my_zlog_debug("%s", log_escape(std::string_view(chunk.bytes, chunk.size)).c_str());
        // CURLE_OK only means that the transfer completed: an HTTP error page arrives here as well
        // and is judged by its content.
        taken = analysis_request_json(chunk.bytes) == 0;
    }
    // taken is still false after a failed transfer and after a refused answer, so both fall back
    // on the cached values.
    settings_cache_settle(taken);

    cJSON_free(body);
    std::free(chunk.bytes);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return 0;
}
