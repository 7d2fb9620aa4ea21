/*
 * Prepares what a stream connection needs from user input and the environment: the home folder,
 * the list of topics, and the credentials in one uniform shape. The functions keep no state of
 * their own, but ensure_home_for_fink_client() may change HOME for the whole process. Input that
 * is missing or blank is replaced by a fallback or left out.
 */
#include "stream/connection_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "model/value_format.h"

namespace pelorn {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F would give as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string platform_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    // pw_dir points into `buf`, so it is copied into the returned string before the buffer goes
    // away. A failed lookup gives an empty string.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

std::filesystem::path ensure_home_for_fink_client() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        std::string dir = platform_home();
        // The 1 asks to overwrite, which is needed when HOME exists but is empty.
        if (!dir.empty()) setenv("HOME", dir.c_str(), 1);
        // Read again because setenv may have replaced the value; it is still null if HOME was
        // unset and no folder was found.
        home = std::getenv("HOME");
    }
    return home ? std::filesystem::path(home) : std::filesystem::path();
}

// Finds the folder in the same order as ensure_home_for_fink_client(), but leaves the environment
// alone.
std::filesystem::path fink_home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    return platform_home();
}

std::vector<std::string> normalize_topics(std::string_view raw) {
    std::vector<std::string> topics;
    std::size_t start = 0;
    // `start` may equal the size after a trailing separator; that last piece is empty and is
    // dropped. "a, b;;c" gives a, b, c; repeated topics are kept.
    while (start <= raw.size()) {
        std::size_t end = raw.find_first_of(",;\n\r", start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view piece = trim(raw.substr(start, end - start));
        if (!piece.empty()) topics.emplace_back(piece);
        start = end + 1;
    }
    return topics;
}

// Copies the given entries, then sets the group and the servers under one name each. Input that
// isn't a map contributes no entries of its own.
Value normalize_credentials(const Value& credentials, std::string_view fallback_server) {
    MapBuilder out;
    for (std::size_t i = 0; i < credentials.size() && credentials.is_map(); ++i)
        out.add(credentials.key_at(i), credentials.at(i));

    // The key's presence decides, not its value.
    std::string group;
    for (std::string_view key : {"group.id", "group_id", "groupid"})
        if (const Value* v = credentials.find(key)) {
            // The first name found wins even if its text is empty: an empty "group.id" leads to a
            // generated group although "groupid" may have a value.
            group = plain_text(*v);
            break;
        }
    std::string servers(fallback_server);
    if (const Value* v = credentials.find("bootstrap.servers"))
        servers = plain_text(*v);
    else if (const Value* v = credentials.find("servers"))
        servers = plain_text(*v);

    if (group.empty()) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // Seconds since 1970, such as "pelorn-1700000000"; two calls within the same second get
        // the same group.
        group = "pelorn-" + std::to_string(secs.count());
    }
    out.add("group.id", Value::text(group));
    out.add("bootstrap.servers", Value::text(servers));
    Value built = out.build();

    const Value* password = built.find("password");
    // A password is left out if it is missing, absent, blank or "none" in any letter case, so "
    // None " goes too. Values that are neither absent nor text are kept.
    bool drop = !password || password->is_absent();
    if (password && password->is_text()) {
        std::string p = lower(trim(password->as_text()));
        drop = p.empty() || p == "none";
    }
    if (!drop) return built;
    MapBuilder without;
    for (std::size_t i = 0; i < built.size(); ++i)
        if (built.key_at(i) != "password") without.add(built.key_at(i), built.at(i));
    return without.build();
}

// A blank topic, one with "ztf" anywhere in any letter case, or the one exact name below is
// replaced by the first fallback topic; other names are returned trimmed.
std::string _sanitize_lsst_topic(std::string_view topic) {
    std::string_view t = trim(topic);
    if (t.empty() || lower(t).find("ztf") != std::string::npos || t == "fink_sso_lsst_candidates_lsst")
        return LSST_FALLBACK_TOPICS.front();
    return std::string(t);
}

}  // namespace pelorn
