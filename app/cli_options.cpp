/*
 * Turns the argument list into a CliOptions value, with matching rules like those of Python's
 * argparse. option_specs is the table of names: resolve looks options up in it and the help text
 * lists it, while the short usage text is written out by hand. parse_cli_args walks the arguments
 * from left to right, so the first bad argument or help request decides the outcome and a repeated
 * option keeps its last value. It reports through exceptions, which parse_cli_or_exit_status turns
 * into output and an exit status.
 */
#include "app/cli_options.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <iostream>

#include "stream/connection_settings.h"

namespace pelorn {

namespace {

enum class Arity { Value, Flag, Help };

struct OptionSpec {
    const char* name;  // with the leading dashes
    const char* metavar;
    const char* help;
    Arity arity;
};

// A new entry that takes a value also needs a branch in parse_cli_args; without one it would be
// accepted and its value dropped. The usage text has to be extended as well.
const std::vector<OptionSpec>& option_specs() {
    static const std::vector<OptionSpec> specs = {
        {"--help", "", "show this help message and exit", Arity::Help},
        {"--save", "SAVE", "Output file path. If set, the tool runs in CLI mode and does not open the GUI.",
         Arity::Value},
        {"--survey", "{ztf,lsst,both}", "Choose survey (default: both).", Arity::Value},
        {"--limit", "LIMIT", "Number of results per query.", Arity::Value},
        {"--days-back", "DAYS_BACK", "Day filter (0=no filter).", Arity::Value},
        {"--ztf-topic", "ZTF_TOPIC", "Kommagetrennte ZTF-Topics.", Arity::Value},
        {"--lsst-topic", "LSST_TOPIC", "Kommagetrennte LSST-Topics.", Arity::Value},
        {"--ztf-server", "ZTF_SERVER", "ZTF Bootstrap-Server.", Arity::Value},
        {"--lsst-server", "LSST_SERVER", "LSST Bootstrap-Server.", Arity::Value},
        {"--html-report", "HTML_REPORT", "Optional path for the HTML report in CLI mode.", Arity::Value},
        {"--no-asteroid-only", "", "Disable the asteroid-like filter.", Arity::Flag},
        {"--transfer-folder", "TRANSFER_FOLDER",
         "Load this Data Transfer folder instead of querying the streams (CLI mode).", Arity::Value},
        {"--votable", "VOTABLE", "Also write the result rows as a VOTable to this path (CLI mode).", Arity::Value},
        {"--parquet", "PARQUET", "Also write the result rows as a Parquet file to this path (CLI mode).",
         Arity::Value},
    };
    return specs;
}

// Integers as Python's int() reads them: blanks around, optional sign, digits with
// single underscores between them. Anything else, or more than 64 bits, is refused.
std::optional<std::int64_t> parse_cli_int(const std::string& text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    std::string digits;
    bool negative = false;
    std::size_t i = b;
    if (i < e && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // True while the last character was a digit, which is what lets an underscore follow. "1_000"
    // gives 1000, whereas "_1", "1__0" and "5_" are refused, the last one by the check after the
    // loop.
    bool last_digit = false;
    for (; i < e; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            last_digit = true;
        } else if (c == '_' && last_digit) {
            last_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || !last_digit) return std::nullopt;
    // from_chars accepts a leading minus but no plus, so the plus was dropped above. The minus
    // goes in before the conversion so that the smallest 64-bit number, whose magnitude does not
    // fit as a positive one, still parses.
    if (negative) digits.insert(digits.begin(), '-');
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return out;
}

// A value-looking argument: argparse treats "-5" as a value but "--x" or "-x" as an option.
bool looks_like_option(const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    // The second test lets through numbers that are not integers, such as "-1.5e3", so that
    // --limit reports a bad value instead of a missing one.
    if (parse_cli_int(arg) || arg.find_first_not_of("-0123456789.eE+") == std::string::npos) return false;
    return true;
}

// Finds the table entry for a full or shortened name. "--sa" gives --save, while "--s" fits both
// --save and --survey and is refused with the two names listed.
const OptionSpec& resolve(const std::string& name) {
    const OptionSpec* exact = nullptr;
    std::vector<const OptionSpec*> prefixed;
    for (const auto& spec : option_specs()) {
        if (name == spec.name) exact = &spec;
        else if (std::string_view(spec.name).starts_with(name)) prefixed.push_back(&spec);
    }
    if (exact) return *exact;
    // The length test matters for "--=x": its name is just "--", a prefix of the whole table, and
    // it is reported as unrecognized, not as ambiguous.
    if (name.size() > 2 && prefixed.size() == 1) return *prefixed.front();
    if (name.size() > 2 && prefixed.size() > 1) {
        std::string list;
        for (const auto* s : prefixed) list += (list.empty() ? "" : ", ") + std::string(s->name);
        throw CliUsageError("ambiguous option: " + name + " could match " + list);
    }
    throw CliUsageError("unrecognized arguments: " + name);
}

}  // namespace

std::string cli_usage_text(const std::string& prog) {
    return "usage: " + prog +
           " [-h] [--save SAVE] [--survey {ztf,lsst,both}] [--limit LIMIT] [--days-back DAYS_BACK]\n"
           "       [--ztf-topic ZTF_TOPIC] [--lsst-topic LSST_TOPIC] [--ztf-server ZTF_SERVER]\n"
           "       [--lsst-server LSST_SERVER] [--html-report HTML_REPORT] [--no-asteroid-only]\n"
           "       [--transfer-folder TRANSFER_FOLDER] [--votable VOTABLE] [--parquet PARQUET]\n";
}

std::string cli_help_text(const std::string& prog) {
    std::string out = cli_usage_text(prog) + "\nPelorn stream viewer/exporter\n\noptions:\n";
    for (const auto& spec : option_specs()) {
        std::string head = "  ";
        if (spec.arity == Arity::Help) head += "-h, --help";
        else head += std::string(spec.name) + (spec.arity == Arity::Value ? " " + std::string(spec.metavar) : "");
        // Help texts start after 36 characters: "  --save SAVE" has 13 and gets 23 blanks. A head
        // of 36 or more stands on its own line and the help follows below, indented equally.
        if (head.size() < 36) head.resize(36, ' ');
        else head += "\n" + std::string(36, ' ');
        out += head + spec.help + "\n";
    }
    return out;
}

CliOptions parse_cli_args(const std::vector<std::string>& args) {
    CliOptions opts;
    // Filled in before the loop, so a server given on the command line replaces the default.
    opts.ztf_server = DEFAULT_CONFIG.ztf.server;
    opts.lsst_server = DEFAULT_CONFIG.lsst.server;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h") throw CliHelpRequested("help");
        if (arg.size() < 3 || !arg.starts_with("--")) throw CliUsageError("unrecognized arguments: " + arg);
        std::string name = arg;
        std::optional<std::string> joined;
        // Only the first equals sign separates, so "--save=a=b" gives the value "a=b". "--save="
        // gives an empty value, which still counts as present.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            joined = arg.substr(eq + 1);
        }
        const OptionSpec& spec = resolve(name);
        if (spec.arity == Arity::Help) {
            if (joined) throw CliUsageError("argument -h/--help: ignored explicit argument '" + *joined + "'");
            throw CliHelpRequested("help");
        }
        if (spec.arity == Arity::Flag) {
            if (joined)
                throw CliUsageError(std::string("argument ") + spec.name + ": ignored explicit argument '" + *joined + "'");
            // The table holds a single flag, so its name is not checked; a second one would need a
            // distinction here.
            opts.asteroid_only = false;
            continue;
        }
        std::string value;
        if (joined) {
            value = *joined;
        } else {
            // A value such as "-out" must be joined, as in --save=-out, since standing alone it is
            // taken for an option.
            if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
                throw CliUsageError(std::string("argument ") + spec.name + ": expected one argument");
            value = args[++i];
        }
        // Taken from the table, not from the argument, so shortened names reach the same branches.
        std::string_view n = spec.name;
        auto need_int = [&](std::int64_t& target) {
            auto v = parse_cli_int(value);
            if (!v) throw CliUsageError(std::string("argument ") + spec.name + ": invalid int value: '" + value + "'");
            target = *v;
        };
        if (n == "--save") opts.save = value;
        else if (n == "--survey") {
            if (value != "ztf" && value != "lsst" && value != "both")
                throw CliUsageError("argument --survey: invalid choice: '" + value +
                                    "' (choose from 'ztf', 'lsst', 'both')");
            opts.survey = value;
        } else if (n == "--limit") need_int(opts.limit);
        else if (n == "--days-back") need_int(opts.days_back);
        else if (n == "--ztf-topic") opts.ztf_topic = value;
        else if (n == "--lsst-topic") opts.lsst_topic = value;
        else if (n == "--ztf-server") opts.ztf_server = value;
        else if (n == "--lsst-server") opts.lsst_server = value;
        else if (n == "--html-report") opts.html_report = value;
        else if (n == "--transfer-folder") opts.transfer_folder = value;
        else if (n == "--votable") opts.votable = value;
        else if (n == "--parquet") opts.parquet = value;
    }
    return opts;
}

std::optional<int> parse_cli_or_exit_status(int argc, char** argv, CliOptions& out) {
    std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "pelorn";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        // out is assigned only once parsing has succeeded; after help or a usage error it keeps
        // its former content.
        out = parse_cli_args(args);
        return std::nullopt;
    } catch (const CliHelpRequested&) {
        std::cout << cli_help_text(prog);
        return 0;
    } catch (const CliUsageError& e) {
        std::cerr << cli_usage_text(prog) << prog << ": error: " << e.what() << "\n";
        return 2;
    }
}

}  // namespace pelorn
