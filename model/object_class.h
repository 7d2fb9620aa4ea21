#pragma once
// Object classes of result rows (keyword tests over a row and its alert) and the
// magnitude that the magnitude limit is compared with.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.h"
#include "model/value.h"

namespace pelorn {

struct ObjectFilter {
    const char* id;
    const char* label;
};

// The classes in the order of the filter menu and of the labels in a class text.
inline constexpr std::array<ObjectFilter, 6> OBJECT_FILTERS{{
    {"sso", "Asteroids/SSO"},
    {"comet", "Comets"},
    {"stellar", "Stars/Variables"},
    {"supernova", "Supernovae"},
    {"galaxy", "Galaxies/AGN"},
    {"unknown", "Unclassified"},
}};
inline const std::vector<std::string> OBJECT_FILTER_IDS{"sso", "comet", "stellar", "supernova", "galaxy", "unknown"};
inline const std::map<std::string, std::string, std::less<>> OBJECT_FILTER_LABELS{
    {"sso", "Asteroids/SSO"},  {"comet", "Comets"},        {"stellar", "Stars/Variables"},
    {"supernova", "Supernovae"}, {"galaxy", "Galaxies/AGN"}, {"unknown", "Unclassified"}};

// The columns a magnitude limit can be measured in; "mag" is the default.
inline const std::vector<std::string> MAG_LIMIT_COLUMNS{"mag",           "scienceFlux",      "diaSource.psfFlux",
                                                        "diaSource.mag", "diaSource.psfMag", "ssSource.ephVmag"};

// Lower-case text of every scalar value of the row, then of the alert (and of the
// scalars one mapping deep), joined by blanks. Either may be absent (nullptr / absent).
std::string _alert_text_blob(const AlertRow* row, const Value& alert);

// The blob above, built value by value, so that a reader can make the alert's half
// straight from its columns, in the alert's member order, without building the alert.
// The class tests take every number as one digit, and a run of numbers as one: no class
// keyword holds a digit, a sign, a point or the letters of "nan" and "inf" in a place a
// number could fill, so a number neither holds nor completes a keyword; one digit keeps
// the values on each side of a run apart just as their texts would, and costs no
// formatting (an alert has a hundred numbers or more).
//
// The class keywords are looked for while the pieces go in, each piece where it lies, so
// the text itself need not be kept (a row's text runs to a kilobyte or more): what is
// kept is the classes found, the length, and the first and last few characters, enough
// for a keyword that runs across the blank between two pieces or two halves.
class ObjectClassText {
public:
    // What is kept besides the classes found: the text too (for the blob itself, and
    // for checking the classes against a scan of it).
    enum class Keeps { classes, text };
    static constexpr bool numbers_as_text = true;
    // The longest class keyword less one: a keyword that crosses a seam starts within
    // this many characters of its end.
    static constexpr std::size_t seam_chars = 12;

    explicit ObjectClassText(Keeps keeps = Keeps::classes, bool numbers_as_text = false)
        : numbers_as_text_(numbers_as_text), keeps_text_(keeps == Keeps::text) {}
    // A top-level member: a scalar, or a mapping whose scalar members go in.
    void add_member(const Value& v);
    // A scalar one mapping deep (anything else adds nothing).
    void add_inner(const Value& v);
    void add_number();  // a number of the class tests' blob
    // Whether a number added now changes no class found, now or after more pieces or once
    // this text is appended to another, whether or not the blob has one here: after a
    // number it adds nothing, and after a piece that cannot end the half of a keyword
    // before its blank it only stands where no keyword can run across. (The length and
    // ends still change: a reader that keeps those exact must not rely on it.)
    bool number_moot() const;
    void add_bool(bool b);

    // Number and flag pieces that go into many texts alike (a file's members that its
    // statistics settle): joined once, and added as one, with the same answers as adding
    // them one by one.
    class PieceRun {
    public:
        enum class Piece : std::uint8_t { number, yes, no };
        explicit PieceRun(std::vector<Piece> pieces);

    private:
        friend class ObjectClassText;
        std::vector<Piece> pieces_;
        std::string after_text_, after_number_;  // the joined pieces after such a piece
        bool ends_after_number_ = false;
    };
    void add_run(const PieceRun& run);
    void add_text(std::string_view text);  // lower-cased as it goes in
    // `other` after this one, as the two halves of one blob (a kept text takes `other`'s
    // text, so `other` keeps its own).
    void append(const ObjectClassText& other);
    void reserve(std::size_t n) {
        if (keeps_text_) text_.reserve(n);
    }

    // Which of the keyword classes (OBJECT_FILTERS order, "unknown" aside) have a keyword
    // in the text: the answers of looking for every keyword in the whole text.
    std::array<bool, OBJECT_FILTERS.size() - 1> keyword_classes() const;
    // The text (empty unless kept), its length, and its first and last seam_chars
    // characters (all of it when shorter), lower-cased.
    const std::string& text() const { return text_; }
    std::size_t size() const { return size_; }
    std::string_view head() const { return {head_.data(), head_size_}; }
    std::string_view tail() const {
        const std::size_t n = size_ < seam_chars ? size_ : seam_chars;
        return {tail_.data() + tail_end_ - n, n};
    }

private:
    // A blank (when `blank`) and `added` go after the text: its length and ends follow.
    // `lower_case`: `added` is in lower case already.
    void keep_ends(bool blank, std::string_view added, bool lower_case = false);
    // The same for the short lower-case pieces of numbers and flags (most pieces):
    // `piece` holds the `size` characters, then zeros.
    void keep_short_end(bool blank, const std::array<char, 8>& piece, std::size_t size);
    void move_tail_to_front();  // the last seam_chars characters, to make room after them
    void check_seam(std::string_view next);  // a keyword from the tail over a blank into `next`
    // A piece whose keywords are looked for already.
    void add_searched(std::string_view text, bool lower_case = false);
    std::string text_;
    std::size_t size_ = 0;
    std::array<char, seam_chars> head_{};
    // The tail is the last seam_chars characters up to tail_end_; the room after it saves
    // moving them for every short piece.
    std::array<char, 4 * seam_chars> tail_{};
    std::uint8_t head_size_ = 0;
    std::uint8_t tail_end_ = 0;
    std::uint8_t found_ = 0;  // bit k: keyword class k found
    bool numbers_as_text_ = false;
    bool keeps_text_ = false;
    bool any_ = false;           // an empty text counts as a piece: it still takes a blank
    bool after_number_ = false;  // the last piece was a number
};

// The fields of an alert the class tests read besides the blob (dotted paths).
const std::vector<std::string>& object_class_fields();

// The class ids the row and alert pass, in OBJECT_FILTERS order; {"unknown"} when none.
// With `alert_text` (the alert's half of the blob, made elsewhere), `alert` needs to hold
// only object_class_fields(). `row_member_left_out` names a row member the blob skips.
std::vector<std::string> _object_class_ids(const AlertRow* row, const Value& alert,
                                           const ObjectClassText* alert_text = nullptr,
                                           std::string_view row_member_left_out = {});

// The labels of the class ids joined by ", " ("Unclassified" for unknown).
std::string _object_class_label(const AlertRow* row, const Value& alert);

// The value of `column` (one of MAG_LIMIT_COLUMNS, or any raw path) as a magnitude;
// fluxes are converted with the AB zero point of nanojansky. NaN stays NaN.
std::optional<double> _mag_value_from_column(const AlertRow& row, const Value& alert, std::string_view column);

inline std::string _alert_text_blob(const AlertRow& row, const Value& alert) { return _alert_text_blob(&row, alert); }
inline std::vector<std::string> _object_class_ids(const AlertRow& row, const Value& alert,
                                                  const ObjectClassText* alert_text = nullptr) {
    return _object_class_ids(&row, alert, alert_text);
}
inline std::string _object_class_label(const AlertRow& row, const Value& alert) {
    return _object_class_label(&row, alert);
}

// AB magnitude of a flux in nanojansky: 31.4 - 2.5 log10(flux).
inline constexpr double FLUX_AB_ZERO_POINT = 31.4;
// The callers decide which fluxes have a magnitude (all require a positive one).
inline double flux_ab_magnitude(double flux_njy) { return FLUX_AB_ZERO_POINT - 2.5 * std::log10(flux_njy); }

}  // namespace pelorn
