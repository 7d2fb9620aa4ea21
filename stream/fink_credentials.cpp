#include "stream/fink_credentials.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <string>

#include <yaml-cpp/yaml.h>

#include "stream/fink_client.h"

namespace pelorn {

namespace {

// Plain scalars resolve as the broker's client (PyYAML's safe loader, YAML 1.1) reads them.
Value resolve_plain_scalar(const std::string& s) {
    static const std::regex null_re("~|null|Null|NULL|");
    static const std::regex true_re("yes|Yes|YES|true|True|TRUE|on|On|ON");
    static const std::regex false_re("no|No|NO|false|False|FALSE|off|Off|OFF");
    static const std::regex dec_re("[-+]?(0|[1-9][0-9_]*)");
    static const std::regex oct_re("[-+]?0[0-7_]+");
    static const std::regex hex_re("[-+]?0x[0-9a-fA-F_]+");
    static const std::regex float_re(
        "[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+][0-9]+");
    static const std::regex inf_re("[-+]?\\.(inf|Inf|INF)");
    static const std::regex nan_re("\\.(nan|NaN|NAN)");

    if (std::regex_match(s, null_re)) return Value();
    if (std::regex_match(s, true_re)) return Value::boolean(true);
    if (std::regex_match(s, false_re)) return Value::boolean(false);
    std::string digits;
    for (char c : s)
        if (c != '_') digits += c;
    auto as_integer = [&](int base) {
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(digits.c_str(), &end, base);
        // Beyond 64 bits the number survives as a float, as large as it was.
        if (errno == ERANGE) return Value::real(std::strtod(digits.c_str(), nullptr));
        return Value::integer(v);
    };
    if (std::regex_match(s, dec_re)) return as_integer(10);
    if (std::regex_match(s, hex_re)) return as_integer(16);
    if (std::regex_match(s, oct_re)) return as_integer(8);
    if (s != "." && std::regex_match(s, float_re)) return Value::real(std::strtod(digits.c_str(), nullptr));
    if (std::regex_match(s, inf_re))
        return Value::real(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity());
    if (std::regex_match(s, nan_re)) return Value::real(std::numeric_limits<double>::quiet_NaN());
    return Value::text(s);
}

Value to_value(const YAML::Node& node, int depth) {
    if (depth > 64) throw FinkClientError("nested too deeply");
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            MapBuilder m;
            for (const auto& kv : node) {
                std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
                m.add(key, to_value(kv.second, depth + 1));
            }
            return m.build();
        }
        case YAML::NodeType::Sequence: {
            ListBuilder l(node.size());
            for (const auto& item : node) l.push(to_value(item, depth + 1));
            return l.build();
        }
        case YAML::NodeType::Scalar: {
            const std::string& tag = node.Tag();
            if (tag == "?") return resolve_plain_scalar(node.Scalar());
            return Value::text(node.Scalar());  // quoted, block or explicitly tagged
        }
        default:
            return Value();
    }
}

}  // namespace

std::filesystem::path fink_credentials_path(std::string_view survey, const std::filesystem::path& home) {
    return home / ".finkclient" / (std::string(survey) + "_credentials.yml");
}

Value load_fink_credentials(std::string_view survey, const std::filesystem::path& home) {
    if (survey != "ztf" && survey != "lsst")
        throw FinkClientError("Unknown survey '" + std::string(survey) + "': use ztf or lsst.");
    std::filesystem::path path = fink_credentials_path(survey, home);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        std::string s(survey);
        throw FinkClientError(
            "No credentials found for survey " + s + ", did you register? Register once with the broker's "
            "registration command: fink_client_register -survey " + s +
            " -username <name> -group_id <group> -servers <host:port> (fink-client 11), or finkctl auth register "
            "-survey " + s + " -username <name> -groupid <group> -servers <host:port> (fink-client 12). "
            "It writes " + path.string() + ".");
    }
    std::string content;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        int err = f ? 0 : errno;
        char buf[8192];
        while (f) {
            std::size_t n = std::fread(buf, 1, sizeof buf, f);
            content.append(buf, n);
            if (n < sizeof buf) {
                if (std::ferror(f)) err = errno ? errno : EIO;
                break;
            }
        }
        if (f) std::fclose(f);
        if (err)
            throw FinkClientError("Cannot read the registration file " + path.string() + ": " +
                                  std::strerror(err) + ".");
    }
    Value creds;
    try {
        creds = to_value(YAML::Load(content), 0);
    } catch (const YAML::Exception& e) {
        // yaml-cpp's message names the position, never the content.
        throw FinkClientError("Cannot read the registration file " + path.string() + ": not valid YAML (line " +
                              std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                              ").");
    } catch (const FinkClientError& e) {
        throw FinkClientError("Cannot read the registration file " + path.string() + ": " + e.what() + ".");
    }
    if (!creds.is_map())
        throw FinkClientError("Cannot read the registration file " + path.string() + ": it holds no settings.");
    return creds;
}

}  // namespace pelorn
