#include "zlog/zlog.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zlog/zlog_conf.h"
#include "zlog/zlog_file.h"
#include "zlog/zlog_format.h"

using zlogimpl::Config;
using zlogimpl::LogFile;
using zlogimpl::RuleDef;
using zlogimpl::Selector;

namespace {

// Both pointers lead into the State that owns this rule, so a Rule must not outlive it.
struct Rule {
    const RuleDef* def;
    LogFile* file;  // null for the standard streams
};

// Files sit behind unique_ptr so that a LogFile keeps its address while the vector grows.
// Categories point at elements of rules, so that vector must not change once they are resolved.
struct State {
    Config cfg;
    std::vector<std::unique_ptr<LogFile>> files;
    std::vector<Rule> rules;
};

}  // namespace

struct zlog_category_s {
    std::string name;
    std::vector<const Rule*> rules;  // the rules of the configuration in force
};

namespace {

// Writers hold it shared; init, fini and category lookup hold it exclusively, so a
// category can never reach a file that fini is closing. It prefers the exclusive side:
// threads logging without pause would otherwise keep zlog_fini waiting for ever.
class StateLock {
public:
    StateLock()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        // With this kind a waiting writer blocks new readers, so a thread that already holds the
        // lock shared must not take it shared again: it could wait for a writer that is waiting
        // for it.
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~StateLock() { pthread_rwlock_destroy(&lock_); }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

StateLock g_lock;
std::unique_ptr<State> g_state;
// Categories outlive fini so that a pointer a caller still holds stays harmless.
std::map<std::string, std::unique_ptr<zlog_category_s>> g_categories;
std::atomic<zlog_clock_fn> g_clock{nullptr};
// Loggers share g_lock and run side by side, so the standard streams need a lock of their own.
std::mutex g_stream_mu;
// zlog_thread_hold: how deep this thread is in held scopes, and whether a file may hold
// lines of it.
thread_local int t_hold_depth = 0;
thread_local bool t_holds_lines = false;

// Writes what this thread holds in every file of the configuration in force.
void flush_thread()
{
    // The flag spares a thread that held nothing the lock and the walk over the files.
    if (!t_holds_lines)
        return;
    t_holds_lines = false;
    std::shared_lock lock(g_lock);
    if (g_state)
        for (auto& f : g_state->files)
            f->flush_held();
}

timespec clock_now()
{
    timespec ts{};
    if (zlog_clock_fn fn = g_clock.load())
        fn(&ts);
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

bool category_matches(const std::string& rule_cat, const std::string& name)
{
    if (rule_cat == "*" || rule_cat == name)
        return true;
    // "aa_" covers "aa" and every "aa_..." category.
    if (rule_cat.size() > 1 && rule_cat.back() == '_')
        return name.starts_with(rule_cat) || name == rule_cat.substr(0, rule_cat.size() - 1);
    return false;
}

// Rules for category "!" are a fallback, used when no other rule matches the name. Levels play no
// part: a category whose rules all reject a message's level does not fall back. Caller holds
// g_lock exclusively.
void resolve(zlog_category_s& cat)
{
    cat.rules.clear();
    if (!g_state)
        return;
    for (const Rule& r : g_state->rules)
        if (r.def->sel.category != "!" && category_matches(r.def->sel.category, cat.name))
            cat.rules.push_back(&r);
    if (cat.rules.empty())
        for (const Rule& r : g_state->rules)
            if (r.def->sel.category == "!")
                cat.rules.push_back(&r);
}

bool level_matches(const Selector& sel, int level)
{
    switch (sel.op) {
    case Selector::Any: return true;
    case Selector::AtLeast: return level >= sel.level;
    case Selector::Exactly: return level == sel.level;
    case Selector::AllBut: return level != sel.level;
    }
    return false;
}

// Cuts a line to at most max bytes, on a character boundary, marking the cut with "...".
void truncate_line(std::string& line, size_t max)
{
    // A max of 0 means no limit.
    if (max == 0 || line.size() <= max)
        return;
    bool newline = line.back() == '\n';
    std::string_view mark = newline ? "...\n" : "...";
    // With max 10, a 12-letter line plus newline keeps 6 bytes and adds the 4-byte mark, 10 in
    // all.
    size_t keep = max > mark.size() ? max - mark.size() : 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte to be dropped is
    // one, the cut moves back to the start of that character.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
        --keep;
    line.resize(keep);
    // A max shorter than the mark cuts the mark itself: max 2 leaves "..".
    line += mark.substr(0, std::min(mark.size(), max - keep));
}

void write_stream(int fd, std::string_view line)
{
    std::lock_guard lock(g_stream_mu);
    zlogimpl::write_all(fd, line);
}

bool read_whole(const char* path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        char why[128];  // strerror_r: strerror may share one buffer between threads
        fprintf(stderr, "zlog: cannot read configuration %s: %s\n", path, strerror_r(errno, why, sizeof why));
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

// The configuration text (nullptr: every category to standard output), named confpath
// in messages.
int init_from(const std::string* text, const char* confpath)
{
    std::unique_lock lock(g_lock);
    if (g_state) {
        fprintf(stderr, "zlog: already initialised (zlog_fini first)\n");
        return -1;
    }
    auto st = std::make_unique<State>();
    if (!text)
        zlogimpl::stdout_config(st->cfg);
    else if (!zlogimpl::parse_config(*text, confpath, st->cfg))
        return -1;

    timespec now = clock_now();
    std::map<std::string, LogFile*> by_path;
    for (const RuleDef& def : st->cfg.rules) {
        LogFile* file = nullptr;
        if (def.output == RuleDef::File) {
            auto it = by_path.find(def.path);
            if (it != by_path.end()) {
                file = it->second;
            } else {
                auto f = std::make_unique<LogFile>(def.path, st->cfg.file_perms, def.max_size, def.max_count,
                                                   def.keep_days, st->cfg.fsync_period);
                std::string err;
                if (!f->open(now, err)) {
                    fprintf(stderr, "zlog: %s:%d: %s%s\n", confpath, def.line,
                            st->cfg.strict ? "" : "rule skipped: ", err.c_str());
                    if (st->cfg.strict)
                        return -1;
                    continue;
                }
                file = f.get();
                by_path.emplace(def.path, file);
                st->files.push_back(std::move(f));
            }
        }
        st->rules.push_back(Rule{&def, file});
    }

    g_state = std::move(st);
    for (auto& [name, cat] : g_categories)
        resolve(*cat);
    return 0;
}

}  // namespace

extern "C" {

int zlog_init(const char* confpath)
{
    if (!confpath || !*confpath)
        confpath = getenv("ZLOG_CONF_PATH");
    if (!confpath || !*confpath)
        return init_from(nullptr, "");
    std::string text;
    if (!read_whole(confpath, text))
        return -1;
    return init_from(&text, confpath);
}

int zlog_init_text(const char* text, const char* name)
{
    if (!text)
        return -1;
    const std::string whole(text);
    return init_from(&whole, name && *name ? name : "(text)");
}

zlog_category_t* zlog_get_category(const char* cname)
{
    std::unique_lock lock(g_lock);
    if (!g_state || !cname || !zlogimpl::is_name(cname))
        return nullptr;
    // The same name gives the same pointer each time, and its address stays put as the map grows.
    auto& slot = g_categories[cname];
    if (!slot) {
        slot = std::make_unique<zlog_category_s>();
        slot->name = cname;
        resolve(*slot);
    }
    return slot.get();
}

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
           int level, const char* format, va_list args)
{
    if (!category || !format)
        return;
    std::shared_lock lock(g_lock);
    if (!g_state)
        return;
    // Checked before formatting, so a message that no rule wants costs no vsnprintf.
    bool wanted = false;
    for (const Rule* r : category->rules)
        wanted = wanted || level_matches(r->def->sel, level);
    if (!wanted)
        return;

    const Config& cfg = g_state->cfg;
    // Each thread reuses its own buffer, which needs no lock and seldom has to grow. The extra
    // byte is for the terminator.
    thread_local std::string msg;
    if (msg.size() < cfg.buffer_min + 1)
        msg.resize(cfg.buffer_min + 1);
    // The first vsnprintf uses up args, so a second pass needs this copy.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(msg.data(), msg.size(), format, args);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    // vsnprintf returns the full length even when it cuts. With a 1025-byte buffer, a 3000-byte
    // message comes back as 3000 and is formatted again into 3001 bytes, or into 2049 if
    // buffer_max is 2048.
    if (len >= msg.size()) {
        // The message alone may not exceed the longest line either.
        size_t want = cfg.buffer_max != 0 && len > cfg.buffer_max ? cfg.buffer_max : len;
        msg.resize(want + 1);
        vsnprintf(msg.data(), msg.size(), format, again);
        len = want;
    }
    va_end(again);

    // The event only borrows its texts: the message lives in msg, which must not change until the
    // last rule is rendered.
    zlogimpl::Event ev;
    ev.category = category->name;
    ev.file = file ? std::string_view(file, filelen) : std::string_view{};
    ev.func = func ? std::string_view(func, funclen) : std::string_view{};
    ev.line = line;
    ev.level = level;
    ev.message = std::string_view(msg.data(), len);
    // Read once, so each rule's output carries the same time.
    ev.now = clock_now();

    // An error or worse is written at once, with what the thread held before it.
    const bool hold = t_hold_depth > 0 && level < ZLOG_LEVEL_ERROR;
    thread_local std::string out;
    for (const Rule* r : category->rules) {
        // The earlier check showed that some rule wants this level, not that this one does.
        if (!level_matches(r->def->sel, level))
            continue;
        out.clear();
        zlogimpl::render(*r->def->format, ev, out);
        truncate_line(out, cfg.buffer_max);
        if (r->file) {
            r->file->write_line(out, ev.now, hold);
            t_holds_lines = t_holds_lines || hold;
        } else
            write_stream(r->def->output == RuleDef::Stderr ? STDERR_FILENO : STDOUT_FILENO, out);
    }
}

void zlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
          int level, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vzlog(category, file, filelen, func, funclen, line, level, format, ap);
    va_end(ap);
}

void zlog_fini(void)
{
    std::unique_lock lock(g_lock);
    if (!g_state)
        return;
    // These pointers lead into the State destroyed just below, so they go first.
    for (auto& [name, cat] : g_categories)
        cat->rules.clear();
    g_state.reset();
}

void zlog_set_clock_for_test(zlog_clock_fn fn) { g_clock.store(fn); }

int zlog_set_space_limits(unsigned long long folder_bytes, unsigned long long min_free_bytes)
{
    std::unique_lock lock(g_lock);
    if (!g_state)
        return -1;
    for (auto& f : g_state->files)
        f->set_space_limits(folder_bytes, min_free_bytes);
    return 0;
}

void zlog_thread_hold(void) { ++t_hold_depth; }

// Leaves the depth as it is, so later lines are held again.
void zlog_thread_flush(void) { flush_thread(); }

void zlog_thread_release(void)
{
    // Scopes nest: after two holds the first release only lowers the depth to 1, and the second
    // flushes. A release without a hold is ignored.
    if (t_hold_depth > 0 && --t_hold_depth == 0)
        flush_thread();
}

}  // extern "C"
