/*
 * Turns the text of a configuration into a Config: formats compiled, rules in file order, settings
 * checked. Text is joined into logical lines, stripped of comments and trimmed, then handed to a
 * parser that remembers the current section. Settings and formats take effect as they are read,
 * while rules wait as text and are parsed last. Helpers return false with a reason in err, and the
 * parser adds the file name and line number when it prints it. Each finished rule points at a
 * pattern inside the same Config, so that object must stay in place while its rules are used.
 */
#include "zlog/zlog_conf.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <strings.h>

#include "zlog/zlog.h"

namespace zlogimpl {

namespace {

// Compiled before the first line is read, so a rule that names no format has a pattern even when
// the file sets no default.
constexpr const char* kDefaultFormat = "%d %V [%p:%F:%L] %m%n";

// Returns a view into the caller's storage, so the result lives only as long as that text. The
// casts matter because isspace is undefined for negative char values, which bytes above 127 can
// be.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Views need not end in a NUL, so the comparison is bounded by length. Comparing the sizes first
// also keeps "k" from matching "kb".
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Reporter {
    // A reference, not a copy: the name given to parse_config must outlive the parser.
    const std::string& name;
    void operator()(int line, const std::string& why, const char* tag = "") const
    {
        fprintf(stderr, "zlog: %s:%d: %s%s\n", name.c_str(), line, tag, why.c_str());
    }
};

// Drops a '#' comment (outside quotes); false on an unterminated quote.
bool strip_comment(std::string& line)
{
    // There is no escape for a quote; each one flips the state. In `"a#b" # note` the first '#' is
    // kept and the second cuts the line.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == '#' && !quoted) {
            line.resize(i);
            break;
        }
    }
    // Quotes after the '#' are not counted, so an apostrophe or a lone quote inside a comment does
    // no harm.
    return !quoted;
}

// A whole value: "quoted text" or bare text.
bool unquote(std::string_view v, std::string& out, std::string& err)
{
    if (!v.empty() && v.front() == '"') {
        size_t close = v.find('"', 1);
        if (close == std::string_view::npos) {
            err = "unterminated quote";
            return false;
        }
        if (!trim(v.substr(close + 1)).empty()) {
            err = "unexpected text after the closing quote: \"" + std::string(trim(v.substr(close + 1))) + "\"";
            return false;
        }
        // With `"ab"` the closing quote is at 3, so two characters are taken from position 1. An
        // empty pair of quotes gives an empty string and still succeeds.
        out = std::string(v.substr(1, close - 1));
        return true;
    }
    out = std::string(v);
    return true;
}

// Splits at the first dot and reads an optional '=' or '!' before the level: "net.!info" gives
// category "net", AllBut and the level of info, while plain "net.info" gives AtLeast.
bool parse_selector(std::string_view text, Selector& sel, std::string& err)
{
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        err = "selector \"" + std::string(text) + "\" needs the form category.level";
        return false;
    }
    std::string_view cat = text.substr(0, dot), lvl = text.substr(dot + 1);
    // The two special categories are tested by hand because is_name accepts only letters, digits
    // and '_'. It also refuses an empty category.
    if (cat != "*" && cat != "!" && !is_name(cat)) {
        err = "bad category \"" + std::string(cat) + "\" in selector \"" + std::string(text) + "\"";
        return false;
    }
    sel.category = std::string(cat);
    // Any needs no level, so sel.level keeps its initial 0.
    if (lvl == "*") {
        sel.op = Selector::Any;
        return true;
    }
    sel.op = Selector::AtLeast;
    if (!lvl.empty() && (lvl.front() == '=' || lvl.front() == '!')) {
        sel.op = lvl.front() == '=' ? Selector::Exactly : Selector::AllBut;
        lvl.remove_prefix(1);
    }
    // 0 is the answer for an unknown name, so it can never serve as a real level here.
    int level = level_by_name(lvl);
    if (level == 0) {
        err = "unknown level \"" + std::string(lvl) + "\" in selector \"" + std::string(text) + "\"";
        return false;
    }
    sel.level = level;
    return true;
}

bool parse_count(std::string_view s, int& n)
{
    s = trim(s);
    // Six digits at most always fit an int, so the conversion cannot overflow. The first character
    // must be a digit because from_chars would accept a minus sign.
    if (s.empty() || s.size() > 6 || !isdigit(static_cast<unsigned char>(s[0])))
        return false;
    n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed: "12x" stops at the x and is refused.
    return ec == std::errc() && end == s.data() + s.size();
}

bool parse_limit(std::string_view text, RuleDef& rule, std::string& err)
{
    std::string_view t = trim(text);
    // Filled in before parsing so that every failure below shares one message. It stays set on
    // success too, so err means something only after a false return.
    err = "bad limit \"" + std::string(t) + "\" (a size such as 10MB, optionally \"* count\", or days such as 30D)";
    // The day form is tried first; no size unit ends in 'd', so the two cannot be confused. "30D"
    // sets keep_days to 30 and returns, which leaves a rule with either a daily or a size limit,
    // not both.
    if (t.size() >= 2 && (t.back() == 'd' || t.back() == 'D')) {
        int days = 0;
        if (!parse_count(t.substr(0, t.size() - 1), days) || days < 1)
            return false;
        rule.keep_days = days;
        return true;
    }
    size_t star = t.find('*');
    // For "10MB * 5" the count after the star becomes 5 and the rest is trimmed to "10MB", giving
    // 10485760 bytes. Without a star max_count stays 0, which keeps all archives.
    if (star != std::string_view::npos) {
        if (!parse_count(t.substr(star + 1), rule.max_count))
            return false;
        t = trim(t.substr(0, star));
    }
    return parse_size(t, rule.max_size);
}

// The output after the selector: a quoted fixed path, >stdout or >stderr. rest is left on
// what follows it.
bool parse_output(std::string_view& rest, RuleDef& rule, std::string& err)
{
    if (!rest.empty() && rest.front() == '"') {
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            err = "unterminated quote";
            return false;
        }
        rule.output = RuleDef::File;
        rule.path = std::string(rest.substr(1, close - 1));
        if (rule.path.empty()) {
            err = "empty file path";
            return false;
        }
        if (rule.path.find('%') != std::string::npos) {
            err = "file path \"" + rule.path + "\" has conversions; only fixed paths are supported";
            return false;
        }
        rest = trim(rest.substr(close + 1));
    } else if (rest.starts_with(">")) {
        std::string_view dest = rest.substr(1);
        // The word ends at a separator, so ">stdout;plain" yields "stdout" and leaves ";plain".
        // When there is none, stop is npos and the word is everything left, which is why the
        // remainder is cut by the word's size and not by stop.
        size_t stop = dest.find_first_of(",; \t");
        std::string_view word = dest.substr(0, stop);
        if (iequals(word, "stdout"))
            rule.output = RuleDef::Stdout;
        else if (iequals(word, "stderr"))
            rule.output = RuleDef::Stderr;
        else {
            err = "unsupported output \">" + std::string(word) + "\" (>stdout, >stderr or a quoted file path)";
            return false;
        }
        rest = trim(dest.substr(word.size()));
    } else {
        err = "missing output: a quoted file path, >stdout or >stderr";
        return false;
    }
    return true;
}

bool parse_rule(std::string_view text, const Config& cfg, RuleDef& rule, std::string& err)
{
    // A quote or '>' ends the selector as well as a space, so `*.*>stdout` needs no gap before the
    // output.
    size_t end = 0;
    while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' && text[end] != '>')
        ++end;
    if (!parse_selector(text.substr(0, end), rule.sel, err))
        return false;
    std::string_view rest = trim(text.substr(end));
    if (!parse_output(rest, rule, err))
        return false;
    if (!rest.empty() && rest.front() == ',') {
        // The limit runs up to the ';' or to the end. rest then restarts on the ';' itself, since
        // the format step below looks for it.
        size_t semi = rest.find(';');
        std::string_view limit = rest.substr(1, semi == std::string_view::npos ? std::string_view::npos : semi - 1);
        if (rule.output != RuleDef::File) {
            err = "a limit needs a file output";
            return false;
        }
        if (!parse_limit(limit, rule, err))
            return false;
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi);
    }
    // Points into cfg instead of copying the pattern. Map entries keep their address when others
    // are added, so pointers to named formats hold as well.
    rule.format = &cfg.default_format;
    if (!rest.empty() && rest.front() == ';') {
        std::string_view name = trim(rest.substr(1));
        if (!name.empty()) {
            // The map is searched first, so a format the file itself calls "default" wins over the
            // built-in meaning of that name. An empty name after ';' keeps the default format.
            auto it = cfg.formats.find(std::string(name));
            if (it != cfg.formats.end())
                rule.format = &it->second;
            else if (name != "default") {
                err = "unknown format \"" + std::string(name) + "\"";
                return false;
            }
        }
        rest = {};
    }
    if (!rest.empty()) {
        err = "unexpected text \"" + std::string(rest) + "\" after the output";
        return false;
    }
    return true;
}

bool parse_global(std::string_view key, std::string_view value, Config& cfg, std::string& err)
{
    std::string v;
    if (!unquote(value, v, err))
        return false;
    uint64_t n = 0;
    // Keys are compared exactly, including case and the single space between words; only the true
    // and false values ignore case.
    if (key == "strict init") {
        if (iequals(v, "true"))
            cfg.strict = true;
        else if (iequals(v, "false"))
            cfg.strict = false;
        else {
            err = "strict init must be true or false, not \"" + v + "\"";
            return false;
        }
    } else if (key == "buffer min" || key == "buffer max") {
        if (!parse_size(v, n)) {
            err = "bad size \"" + v + "\" for " + std::string(key);
            return false;
        }
        (key == "buffer min" ? cfg.buffer_min : cfg.buffer_max) = static_cast<size_t>(n);
    } else if (key == "default format") {
        if (!compile_pattern(v, cfg.default_format, err))
            return false;
    } else if (key == "file perms") {
        unsigned long mode = 0;
        // Checking that each character is an octal digit first rules out signs and trailing text,
        // so from_chars consumes the whole value: "600" becomes 0600.
        const bool ok = !v.empty() && v.size() <= 5 &&
                        std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '7'; }) &&
                        std::from_chars(v.data(), v.data() + v.size(), mode, 8).ec == std::errc();
        // Five digits can reach 077777, beyond the permission, set-id and sticky bits, hence the
        // range test.
        if (!ok || mode > 07777) {
            err = "file perms must be an octal mode such as 600, not \"" + v + "\"";
            return false;
        }
        cfg.file_perms = static_cast<mode_t>(mode);
    } else if (key == "fsync period" || key == "reload conf period") {
        // Read as a size, so units work here too: "1k" means 1000.
        if (!parse_size(v, n)) {
            err = "bad number \"" + v + "\" for " + std::string(key);
            return false;
        }
        if (key == "fsync period")
            cfg.fsync_period = static_cast<long>(n);
    } else if (key == "rotate lock file") {
        // Rotation is serialised inside the process; no lock file is needed.
    } else {
        err = "unknown key \"" + std::string(key) + "\" in [global]";
        return false;
    }
    return true;
}

// The logical lines of a configuration: a trailing backslash joins the next physical
// line, and a CR before the newline is dropped.
struct LineReader {
    std::string_view text;
    size_t pos = 0;
    // Counts physical lines, so after a line joined from 3 and 4 the next one is reported as 5.
    int lineno = 0;

    // The next logical line and the number of its first physical line; false at the end.
    bool next(std::string& line, int& first)
    {
        if (pos >= text.size())
            return false;
        line.clear();
        first = lineno + 1;
        for (;;) {
            size_t nl = text.find('\n', pos);
            std::string_view phys = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
            ++lineno;
            // The CR goes before the backslash test, so continuation also works in files with CRLF
            // endings.
            if (!phys.empty() && phys.back() == '\r')
                phys.remove_suffix(1);
            // On the last line there is nothing to join, so the backslash stays as ordinary text.
            if (!phys.empty() && phys.back() == '\\' && pos < text.size()) {
                line += phys.substr(0, phys.size() - 1);
                continue;
            }
            line += phys;
            return true;
        }
    }
};

// One handler per section. Rules are kept until the end, so that they may name formats
// defined after them and the strict init setting holds wherever it stands.
struct Parser {
    Parser(Config& config, const std::string& name) : cfg(config), report{name} {}

    Config& cfg;
    Reporter report;
    enum Section { None, Global, Formats, Rules } section = None;
    // Owned copies, because the views passed to line() refer to a buffer that the reader
    // overwrites on its next call.
    std::vector<std::pair<int, std::string>> rule_lines;
    // The last line that set a buffer size. The built-in sizes satisfy the check in finish(), so a
    // failure there means that one of the keys was read and this is not 0.
    int buffer_line = 0;
    std::string err;

    // One non-empty line without its comment.
    bool line(int lineno, std::string_view l)
    {
        // l must not be empty, as front() would then be undefined; parse_config skips blank lines
        // for this reason.
        if (l.front() == '[')
            return section_header(lineno, l);
        if (section == None) {
            report(lineno, "\"" + std::string(l) + "\" is outside any section");
            return false;
        }
        if (section == Rules) {
            rule_lines.emplace_back(lineno, std::string(l));
            return true;
        }
        // Only the first '=' separates, so a value may itself contain '='.
        size_t eq = l.find('=');
        if (eq == std::string_view::npos) {
            report(lineno, "expected \"key = value\", got \"" + std::string(l) + "\"");
            return false;
        }
        std::string_view key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        return section == Global ? global_line(lineno, key, value) : format_line(lineno, key, value);
    }

    bool section_header(int lineno, std::string_view l)
    {
        if (l.back() != ']') {
            report(lineno, "bad section header \"" + std::string(l) + "\"");
            return false;
        }
        // The text starts with '[' and ends with ']', so it has at least two characters and the
        // subtraction cannot wrap. A section may be opened again later and simply continues.
        std::string_view s = trim(l.substr(1, l.size() - 2));
        if (s == "global")
            section = Global;
        else if (s == "formats")
            section = Formats;
        else if (s == "rules")
            section = Rules;
        else {
            report(lineno, "unknown section [" + std::string(s) + "]");
            return false;
        }
        return true;
    }

    bool global_line(int lineno, std::string_view key, std::string_view value)
    {
        if (key == "buffer min" || key == "buffer max")
            buffer_line = lineno;
        if (!parse_global(key, value, cfg, err)) {
            report(lineno, err);
            return false;
        }
        return true;
    }

    bool format_line(int lineno, std::string_view key, std::string_view value)
    {
        if (!is_name(key)) {
            report(lineno, "bad format name \"" + std::string(key) + "\"");
            return false;
        }
        // unquote would accept bare text, so the rule that patterns are quoted has to be enforced
        // here.
        if (value.empty() || value.front() != '"') {
            report(lineno, "the pattern of format \"" + std::string(key) + "\" must be in double quotes");
            return false;
        }
        if (cfg.formats.count(std::string(key))) {
            report(lineno, "format \"" + std::string(key) + "\" defined twice");
            return false;
        }
        std::string pattern;
        // Compiled into a local first, so a bad pattern leaves no half-built entry in the map.
        Pattern compiled;
        if (!unquote(value, pattern, err) || !compile_pattern(pattern, compiled, err)) {
            report(lineno, err);
            return false;
        }
        cfg.formats.emplace(std::string(key), std::move(compiled));
        return true;
    }

    // Checks the buffers and reads the rules, once every other line is known.
    bool finish()
    {
        // Tested here because the two keys may come in either order, and checking at the first one
        // would compare it with a default. A buffer max of 0 means no limit, so the comparison is
        // then skipped.
        if (cfg.buffer_min == 0 || (cfg.buffer_max != 0 && cfg.buffer_min > cfg.buffer_max)) {
            report(buffer_line, "buffer min must be at least 1 and not above buffer max");
            return false;
        }
        for (const auto& [lineno, text] : rule_lines) {
            // A fresh RuleDef for each line, so whatever a failed parse filled in is dropped with
            // it.
            RuleDef rule;
            rule.line = lineno;
            if (parse_rule(text, cfg, rule, err)) {
                cfg.rules.push_back(std::move(rule));
                continue;
            }
            // Strict mode stops at the first wrong rule; otherwise it is reported, skipped, and
            // the remaining rules are still read.
            if (cfg.strict) {
                report(lineno, err);
                return false;
            }
            report(lineno, err, "rule skipped: ");
        }
        return true;
    }
};

}  // namespace

bool is_name(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

bool parse_size(std::string_view text, uint64_t& bytes)
{
    text = trim(text);
    uint64_t v = 0;
    // An unsigned conversion refuses a minus sign, and a number too large for 64 bits is reported
    // as an error.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc())
        return false;
    const size_t i = static_cast<size_t>(end - text.data());
    // What follows the digits must be exactly a unit: "10 MB" leaves " MB", which matches nothing
    // and is refused.
    std::string_view unit = text.substr(i);
    struct U {
        const char* name;
        uint64_t factor;
    };
    static constexpr U units[] = {
        {"", 1},
        {"k", 1000ULL},
        {"kb", 1024ULL},
        {"m", 1000ULL * 1000},
        {"mb", 1024ULL * 1024},
        {"g", 1000ULL * 1000 * 1000},
        {"gb", 1024ULL * 1024 * 1024},
    };
    for (const U& u : units) {
        if (iequals(unit, u.name)) {
            // Dividing the maximum avoids the overflow that multiplying first would cause. "2MB"
            // passes and gives 2 * 1048576 = 2097152; bytes is written only on success.
            if (v > UINT64_MAX / u.factor)
                return false;
            bytes = v * u.factor;
            return true;
        }
    }
    return false;
}

void stdout_config(Config& out)
{
    out = Config{};
    std::string err;
    compile_pattern(kDefaultFormat, out.default_format, err);
    RuleDef r;
    r.sel.category = "*";
    r.output = RuleDef::Stdout;
    // Refers to the caller's object, so copying out elsewhere would leave the copied rule pointing
    // at the original.
    r.format = &out.default_format;
    out.rules.push_back(r);
}

bool parse_config(std::string_view text, const std::string& name, Config& cfg)
{
    // Drops anything left from an earlier parse. After a false return cfg may be partly filled and
    // should not be used.
    cfg = Config{};
    std::string err;
    compile_pattern(kDefaultFormat, cfg.default_format, err);
    Parser parser(cfg, name);
    LineReader reader{text};
    std::string line;
    int first = 0;
    while (reader.next(line, first)) {
        // Lines are joined before comments are removed, so a comment ending in a backslash takes
        // in the next line, and a quoted value may span joined lines.
        if (!strip_comment(line)) {
            parser.report(first, "unterminated quote");
            return false;
        }
        std::string_view l = trim(line);
        // The parser has already printed the reason, so nothing is reported here.
        if (!l.empty() && !parser.line(first, l))
            return false;
    }
    return parser.finish();
}

}  // namespace zlogimpl
