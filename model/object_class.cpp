#include "model/object_class.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "model/raw_paths.h"
#include "model/text_match.h"
#include "model/value_format.h"

namespace pelorn {

namespace {

// Whether `text` holds `token` (lower case) in any case.
bool contains_folded(std::string_view text, std::string_view token) {
    if (token.size() > text.size()) return false;
    for (std::size_t i = 0; i + token.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < token.size() && ascii_lower(text[i + j]) == token[j]) ++j;
        if (j == token.size()) return true;
    }
    return false;
}

bool contains_any_folded(std::string_view text, std::initializer_list<std::string_view> tokens) {
    for (std::string_view t : tokens)
        if (contains_folded(text, t)) return true;
    return false;
}

// The keywords looked for in the blob, by class (OBJECT_FILTERS order, "unknown" aside).
constexpr std::size_t kKeywordClasses = OBJECT_FILTERS.size() - 1;
constexpr std::uint8_t kAllClasses = (1u << kKeywordClasses) - 1;
const std::array<std::vector<std::string_view>, kKeywordClasses> kBlobKeywords{{
    {"asteroid", "solar_system", "ssobject", "minor planet", "mpc"},
    {"comet"},
    {"star", "stellar", "rrlyr", "cepheid", "variable", "microlens"},
    {"supernova", "snia", "sn ia", "sn_", "tns"},
    {"galaxy", "agn", "qso", "quasar", "extragalactic"},
}};

struct KeywordTables {
    struct Starting {
        std::string_view keyword;  // two characters or more
        std::uint8_t klass;
    };
    // By the first character in either case: the keywords, and their second
    // characters (either case) as bits.
    std::array<std::uint8_t, 256> count{};
    std::array<std::array<Starting, 8>, 256> keywords{};
    std::array<std::array<std::uint64_t, 4>, 256> second{};
    // The keywords with a blank, once for each blank in them: the only ones that can run
    // across the blank between two pieces.
    struct Spanning {
        std::string_view keyword;
        std::size_t blank;
        std::uint8_t klass;
    };
    std::vector<Spanning> spanning;
    std::array<bool, 256> before_blank{};  // a character just before a spanning keyword's blank
    // "true" and "false" hold no keyword and begin none after a blank: a flag's piece needs
    // no search (an alert has dozens of flags).
    bool bools_inert = false;
    // The first three characters of the keywords as nibble tables, for looking at sixteen
    // places at once (case folded by setting bit 0x20): a keyword sorted into one of eight
    // buckets by its first character sets its bucket's bit in the rows of each of its
    // characters' low and high nibble (a keyword of two characters in every row of the
    // third). A place whose six rows share a bit may start a keyword; the nibbles alias,
    // so some places pass that start none, but every place that starts one passes.
    std::array<std::array<std::uint8_t, 16>, 3> low{}, high{};
};

KeywordTables make_keyword_tables() {
    KeywordTables t;
    std::size_t longest = 0;
    for (std::size_t k = 0; k < kKeywordClasses; ++k)
        for (std::string_view keyword : kBlobKeywords[k]) {
            longest = std::max(longest, keyword.size());
            const auto klass = static_cast<std::uint8_t>(k);
            const std::string upper = to_upper_ascii(keyword);
            for (std::size_t f = 0; f < (upper[0] == keyword[0] ? 1 : 2); ++f) {
                const auto c = static_cast<unsigned char>(f == 0 ? keyword[0] : upper[0]);
                t.keywords[c].at(t.count[c]++) = {keyword, klass};
                for (char second : {keyword[1], upper[1]}) {
                    const auto c2 = static_cast<unsigned char>(second);
                    t.second[c][c2 / 64] |= std::uint64_t{1} << (c2 % 64);
                }
            }
            for (std::size_t i = 0; i < keyword.size(); ++i)
                if (keyword[i] == ' ') {
                    t.spanning.push_back({keyword, i, klass});
                    if (i == 0)
                        t.before_blank.fill(true);  // any text at all
                    else
                        t.before_blank[static_cast<unsigned char>(keyword[i - 1])] = true;
                }
        }
    if (longest != ObjectClassText::seam_chars + 1) throw std::logic_error("class keywords: seam_chars is stale");
    auto inert = [&t](std::string_view piece) {
        for (const auto& keywords : kBlobKeywords)
            for (std::string_view keyword : keywords)
                if (piece.find(keyword) != std::string_view::npos) return false;
        for (const KeywordTables::Spanning& s : t.spanning)
            if (piece.starts_with(s.keyword.substr(s.blank + 1))) return false;
        return true;
    };
    t.bools_inert = inert("true") && inert("false");
    std::string firsts;  // distinct first characters, in order: a bucket each, modulo eight
    for (const auto& keywords : kBlobKeywords)
        for (std::string_view keyword : keywords) {
            if (firsts.find(keyword[0]) == std::string::npos) firsts += keyword[0];
            const auto bucket = static_cast<std::uint8_t>(1u << (firsts.find(keyword[0]) % 8));
            for (std::size_t k = 0; k < 3; ++k) {
                if (k == keyword.size()) {
                    for (std::size_t n = 0; n < 16; ++n) t.low[k][n] |= bucket, t.high[k][n] |= bucket;
                    break;
                }
                const auto c = static_cast<std::uint8_t>(static_cast<unsigned char>(keyword[k]) | 0x20);
                t.low[k][c & 15] |= bucket;
                t.high[k][c >> 4] |= bucket;
            }
        }
    return t;
}
// Made once at start-up (nothing classifies before main).
const KeywordTables kTables = make_keyword_tables();

// Sets in `found` the bits of the classes of the keywords that start at text[i] (any
// case, as ascii_lower folds it).
inline void match_keywords_at(std::string_view text, std::size_t i, std::uint8_t& found) {
    const KeywordTables& table = kTables;
    const std::size_t size = text.size();
    const auto c = static_cast<unsigned char>(text[i]);
    if (table.count[c] == 0 || i + 1 >= size) return;
    const auto c2 = static_cast<unsigned char>(text[i + 1]);
    if (!(table.second[c][c2 / 64] >> (c2 % 64) & 1)) return;  // no keyword starts here
    const std::size_t n = table.count[c];
    for (std::size_t k = 0; k < n; ++k) {
        const KeywordTables::Starting& s = table.keywords[c][k];
        const std::uint8_t bit = std::uint8_t(1u << s.klass);
        if ((found & bit) || size - i < s.keyword.size()) continue;
        std::size_t j = 1;
        while (j < s.keyword.size() && ascii_lower(text[i + j]) == s.keyword[j]) ++j;
        if (j == s.keyword.size()) found |= bit;
    }
}

#if defined(__SSE2__)
// Bit b set when p[b] is an ASCII letter, for the 16 bytes at p: (c | 0x20) - 'a' is below
// 26 for letters of either case and for nothing else.
inline unsigned letters_in_16(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i from_a = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
    return static_cast<unsigned>(_mm_movemask_epi8(letter));
}
#endif

#if defined(__x86_64__)
// A byte's bucket bits: its low nibble's row and its high nibble's row agree (bytes from
// 0x80 have high nibbles whose rows are empty).
__attribute__((target("ssse3"))) inline __m128i nibble_buckets(__m128i bytes, __m128i low, __m128i high) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(bytes, nibble));
    const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    return _mm_and_si128(lo, hi);
}

// The places of the sixteen at `p` where a keyword may start.
__attribute__((target("ssse3"))) inline unsigned keyword_starts_16(const char* p) {
    const KeywordTables& t = kTables;
    const auto row = [](const std::array<std::uint8_t, 16>& r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.data()));
    };
    const __m128i fold = _mm_set1_epi8(0x20);
    const auto at = [p, fold](std::size_t k) {
        return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), fold);
    };
    const __m128i all = _mm_and_si128(nibble_buckets(at(0), row(t.low[0]), row(t.high[0])),
                                      _mm_and_si128(nibble_buckets(at(1), row(t.low[1]), row(t.high[1])),
                                                    nibble_buckets(at(2), row(t.low[2]), row(t.high[2]))));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128()))) & 0xFFFFu;
}

// The same for the thirty-two places at `p`: the sixteen-byte tables serve both halves
// of the register, as the byte shuffle looks up each half in its own copy.
__attribute__((target("avx2"))) inline __m256i table_row_32(const std::array<std::uint8_t, 16>& r) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.data())));
}

__attribute__((target("avx2"))) inline __m256i nibble_buckets_32(const char* p, std::size_t k) {
    const KeywordTables& t = kTables;
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i bytes =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)), _mm256_set1_epi8(0x20));
    const __m256i lo = _mm256_shuffle_epi8(table_row_32(t.low[k]), _mm256_and_si256(bytes, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(table_row_32(t.high[k]), _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    return _mm256_and_si256(lo, hi);
}

__attribute__((target("avx2"))) inline std::uint32_t keyword_starts_32(const char* p) {
    const __m256i all =
        _mm256_and_si256(nibble_buckets_32(p, 0), _mm256_and_si256(nibble_buckets_32(p, 1), nibble_buckets_32(p, 2)));
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(all, _mm256_setzero_si256())));
}

// The long stretches of scan_keyword_starts, thirty-two places at a time; returns where
// it stopped (fewer than 34 bytes from the end, or every class found).
__attribute__((target("avx2"))) std::size_t scan_keyword_starts_32(std::string_view text, std::uint8_t& found) {
    const char* p = text.data();
    std::size_t i = 0;
    for (; i + 34 <= text.size() && found != kAllClasses; i += 32)
        for (std::uint32_t starts = keyword_starts_32(p + i); starts != 0; starts &= starts - 1)
            match_keywords_at(text, i + static_cast<std::size_t>(__builtin_ctz(starts)), found);
    return i;
}

const bool kWideStartScan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Looks at the whole text sixteen places at a time, through the nibble tables; the last
// places are looked at in a copy padded with zero bytes (read as blanks, which start no
// keyword). An orbit fit's JSON runs to kilobytes of letters, and few of its places begin
// a keyword.
__attribute__((target("ssse3"))) void scan_keyword_starts(std::string_view text, std::uint8_t& found) {
    const char* p = text.data();
    const std::size_t size = text.size();
    // An orbit fit's JSON is worth the wider registers.
    std::size_t i = kWideStartScan && size >= 64 ? scan_keyword_starts_32(text, found) : 0;
    for (; i + 18 <= size && found != kAllClasses; i += 16)
        for (unsigned starts = keyword_starts_16(p + i); starts != 0; starts &= starts - 1)
            match_keywords_at(text, i + static_cast<std::size_t>(__builtin_ctz(starts)), found);
    if (i + 1 >= size || found == kAllClasses) return;
    char rest[32] = {};
    std::memcpy(rest, p + i, size - i);  // at most 17 bytes
    // Places i .. size - 2: a keyword has two characters or more.
    const unsigned places = (1u << (size - 1 - i)) - 1;
    for (unsigned starts = keyword_starts_16(rest) & places; starts != 0; starts &= starts - 1)
        match_keywords_at(text, i + static_cast<std::size_t>(__builtin_ctz(starts)), found);
}

const bool kStartScan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

void scan_keywords_once(std::string_view text, std::uint8_t& found_so_far);

// Long texts come again and again: the detections of one object carry the same orbit fit
// (kilobytes of JSON) in every record. The classes of the last few are kept per thread,
// found with none known before, and a text seen again costs a comparison.
constexpr std::size_t kRememberedTextSize = 256;
struct RememberedTexts {
    struct Entry {
        std::string text;
        std::uint8_t classes = 0;
    };
    std::array<Entry, 4> entries;
    std::size_t next = 0;
};

// Sets the bits of the classes with a keyword in `text` (any case, as ascii_lower folds
// it) that are not in `found` yet: the answers of looking for each keyword in turn, in
// one pass (a blob has hundreds of characters and there are 22 keywords).
void scan_keywords(std::string_view text, std::uint8_t& found_so_far) {
    if (text.size() < kRememberedTextSize) {
        scan_keywords_once(text, found_so_far);
        return;
    }
    thread_local RememberedTexts remembered;
    for (const RememberedTexts::Entry& e : remembered.entries)
        if (e.text == text) {
            found_so_far |= e.classes;
            return;
        }
    RememberedTexts::Entry& e = remembered.entries[remembered.next];
    remembered.next = (remembered.next + 1) % remembered.entries.size();
    e.classes = 0;
    scan_keywords_once(text, e.classes);
    e.text.assign(text);
    found_so_far |= e.classes;
}

void scan_keywords_once(std::string_view text, std::uint8_t& found_so_far) {
    const std::size_t size = text.size();
    std::uint8_t found = found_so_far;
    std::size_t i = 0;
#if defined(__x86_64__)
    // Short texts (most of a row's cells) cost less one place at a time.
    if (kStartScan && size >= 10) {
        scan_keyword_starts(text, found);
        found_so_far = found;
        return;
    }
#endif
#if defined(__SSE2__)
    // Every keyword starts with a letter, and most of a row's text is digits, signs and
    // JSON punctuation (orbit fits run to kilobytes): only the letters are looked at,
    // found sixteen bytes at a time.
    for (; i + 16 <= size && found != kAllClasses; i += 16)
        for (unsigned letters = letters_in_16(text.data() + i); letters != 0; letters &= letters - 1)
            match_keywords_at(text, i + static_cast<std::size_t>(__builtin_ctz(letters)), found);
#endif
    for (; i + 1 < size && found != kAllClasses; ++i) match_keywords_at(text, i, found);
    found_so_far = found;
}

// The text of the row's `row_key` if the row has it, else of the alert's `alert_key` (its
// plain text, kept in `made`).
std::string_view row_or_alert_text(const AlertRow* row, const Value& alert, std::string_view row_key,
                                   std::string_view alert_key, std::string& made) {
    if (row)
        if (const Value* v = row->value().find(row_key)) return v->as_text();
    const Value& v = alert.get(alert_key);
    if (v.is_text()) return v.as_text();
    made = plain_text(v);
    return made;
}

}  // namespace

std::string _alert_text_blob(const AlertRow* row, const Value& alert) {
    ObjectClassText blob(ObjectClassText::Keeps::text, ObjectClassText::numbers_as_text);
    if (row && row->value().is_map())
        for (std::size_t i = 0; i < row->value().size(); ++i) blob.add_member(row->value().at(i));
    if (alert.is_map())
        for (std::size_t i = 0; i < alert.size(); ++i) blob.add_member(alert.at(i));
    return blob.text();
}

namespace {
// ascii_lower on the eight bytes of a word at once: bit 7 of each byte of `upper` is set
// where the byte is 'A' to 'Z' (no byte's sum carries into the next).
inline std::uint64_t ascii_lower_word(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t seven_bits = x & (0x7F * ones);
    const std::uint64_t from_a = seven_bits + (0x80 - 'A') * ones;
    const std::uint64_t past_z = seven_bits + (0x80 - 'Z' - 1) * ones;
    const std::uint64_t upper = (from_a ^ past_z) & ~x & (0x80 * ones);
    return x | upper >> 2;
}

// ascii_lower on the characters from `from` to `to` of a small array, a word at a time
// (the rest of the words they share is lower case already or changes nothing).
template <std::size_t N>
inline void ascii_lower_range(std::array<char, N>& a, std::size_t from, std::size_t to) {
    static_assert(N % 8 == 0);
    for (std::size_t i = from / 8 * 8; i < to; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, a.data() + i, 8);
        w = ascii_lower_word(w);
        std::memcpy(a.data() + i, &w, 8);
    }
}
}  // namespace

void ObjectClassText::move_tail_to_front() {
    // Through a copy: the kept tail may overlap its new place.
    std::array<char, seam_chars> kept;
    std::memcpy(kept.data(), tail_.data() + tail_end_ - seam_chars, seam_chars);
    std::memcpy(tail_.data(), kept.data(), seam_chars);
    tail_end_ = seam_chars;
}

// Called for every piece (an alert has a hundred or more): the tail's new characters are
// copied as they are and lower-cased a word at a time.
void ObjectClassText::keep_ends(bool blank, std::string_view added, bool lower_case) {
    const std::size_t n = added.size() + (blank ? 1 : 0);
    if (head_size_ < seam_chars) {
        if (blank) head_[head_size_++] = ' ';
        for (std::size_t i = 0; head_size_ < seam_chars && i < added.size(); ++i)
            head_[head_size_++] = ascii_lower(added[i]);
    }
    size_ += n;
    if (added.size() >= seam_chars) {
        std::memcpy(tail_.data(), added.data() + added.size() - seam_chars, seam_chars);
        if (!lower_case) ascii_lower_range(tail_, 0, seam_chars);
        tail_end_ = seam_chars;
        return;
    }
    if (tail_end_ + n > tail_.size()) move_tail_to_front();  // only when more than seam_chars are there
    std::size_t at = tail_end_;
    if (blank) tail_[at++] = ' ';
    if (!added.empty()) std::memcpy(tail_.data() + at, added.data(), added.size());
    if (!lower_case) ascii_lower_range(tail_, at, at + added.size());
    tail_end_ = static_cast<std::uint8_t>(tail_end_ + n);
}

void ObjectClassText::keep_short_end(bool blank, const std::array<char, 8>& piece, std::size_t size) {
    if (head_size_ < seam_chars) {  // the first pieces: the tail is not full yet either
        keep_ends(blank, {piece.data(), size}, true);
        return;
    }
    size_ += size + (blank ? 1 : 0);
    // A whole word goes in; there must be room for it, not only for the piece.
    if (tail_end_ + 1 + piece.size() > tail_.size()) move_tail_to_front();
    char* out = tail_.data() + tail_end_;
    *out = ' ';
    std::memcpy(out + (blank ? 1 : 0), piece.data(), piece.size());
    tail_end_ = static_cast<std::uint8_t>(tail_end_ + size + (blank ? 1 : 0));
}

void ObjectClassText::check_seam(std::string_view next) {
    // The text so far, a blank, then `next`: a keyword across the blank starts in the tail
    // and ends in the first seam_chars characters of `next` (a keyword across several
    // blanks is found at the last of them, the tail holding the pieces before it).
    const std::string_view tail = this->tail();
    for (const KeywordTables::Spanning& s : kTables.spanning) {
        const std::uint8_t bit = std::uint8_t(1u << s.klass);
        const std::size_t rest = s.keyword.size() - s.blank - 1;
        if ((found_ & bit) || tail.size() < s.blank || next.size() < rest ||
            !tail.ends_with(s.keyword.substr(0, s.blank)))
            continue;
        std::size_t j = 0;
        while (j < rest && ascii_lower(next[j]) == s.keyword[s.blank + 1 + j]) ++j;
        if (j == rest) found_ |= bit;
    }
}

bool ObjectClassText::number_moot() const {
    if (after_number_) return true;
    // At the start it would be the first piece, which meets the text this one is appended
    // to; after an empty piece the tail says nothing (add_text checks the seam then too).
    return any_ && tail_end_ > 0 && !kTables.before_blank[static_cast<unsigned char>(tail_[tail_end_ - 1])];
}

void ObjectClassText::add_number() {
    if (after_number_) return;
    // No keyword holds a digit: nothing to look for.
    if (keeps_text_) text_ += any_ ? " 0" : "0";
    static constexpr std::array<char, 8> kZero{'0'};
    keep_short_end(any_, kZero, 1);
    any_ = true;
    after_number_ = true;
}

void ObjectClassText::add_text(std::string_view text) {
    if (found_ != kAllClasses) {
        if (any_ && (tail_end_ == 0 || kTables.before_blank[static_cast<unsigned char>(tail_[tail_end_ - 1])]))
            check_seam(text);
        scan_keywords(text, found_);
    }
    add_searched(text);
}

void ObjectClassText::add_bool(bool b) {
    const std::string_view text = b ? "true" : "false";
    if (!kTables.bools_inert) {
        add_text(text);
        return;
    }
    if (keeps_text_) text_.append(any_ ? " " : "").append(text);
    static constexpr std::array<char, 8> kTrue{'t', 'r', 'u', 'e'}, kFalse{'f', 'a', 'l', 's', 'e'};
    keep_short_end(any_, b ? kTrue : kFalse, text.size());
    any_ = true;
    after_number_ = false;
}

ObjectClassText::PieceRun::PieceRun(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    for (bool after_number : {false, true}) {
        std::string& joined = after_number ? after_number_ : after_text_;
        for (Piece p : pieces_) {
            if (p == Piece::number && after_number) continue;  // a run of numbers is one piece
            if (!joined.empty()) joined.push_back(' ');
            joined += p == Piece::number ? "0" : p == Piece::yes ? "true" : "false";
            after_number = p == Piece::number;
        }
        ends_after_number_ = after_number;  // the same from either start unless all are numbers
    }
}

void ObjectClassText::add_run(const PieceRun& run) {
    // Joined, the pieces are one text only because none holds a keyword or ends one begun
    // before it, and no keyword spans them: as for flags alone (bools_inert), a digit
    // being no keyword's character.
    if (!kTables.bools_inert) {
        for (PieceRun::Piece p : run.pieces_) p == PieceRun::Piece::number ? add_number() : add_bool(p == PieceRun::Piece::yes);
        return;
    }
    const std::string& joined = after_number_ ? run.after_number_ : run.after_text_;
    if (joined.empty()) return;  // numbers after a number
    add_searched(joined, true);
    after_number_ = run.ends_after_number_;
}

void ObjectClassText::add_searched(std::string_view text, bool lower_case) {
    if (keeps_text_) {
        if (any_) text_.push_back(' ');
        const std::size_t at = text_.size();
        text_ += text;
        for (std::size_t i = at; i < text_.size(); ++i) text_[i] = ascii_lower(text_[i]);
    }
    keep_ends(any_, text, lower_case);
    any_ = true;
    after_number_ = false;
}

void ObjectClassText::add_inner(const Value& v) {
    if (v.is_bool())
        add_bool(v.as_bool());
    else if (v.is_text())
        add_text(v.as_text());
    else if (v.is_number())
        numbers_as_text_ ? add_text(plain_text(v)) : add_number();
}

void ObjectClassText::add_member(const Value& v) {
    if (v.is_map()) {
        for (std::size_t j = 0; j < v.size(); ++j) add_inner(v.at(j));
    } else {
        add_inner(v);
    }
}

void ObjectClassText::append(const ObjectClassText& other) {
    if (!other.any_) return;
    // A run of numbers across the seam stays two digits: the same answers either way.
    if (any_) {
        if ((found_ | other.found_) != kAllClasses) check_seam(other.head());
        if (keeps_text_) {
            text_.push_back(' ');
            text_ += other.text_;
        }
        if (other.size_ <= seam_chars) {
            keep_ends(true, other.tail(), true);  // all of it
        } else {
            keep_ends(true, {});
            for (std::size_t i = 0; head_size_ < seam_chars; ++i) head_[head_size_++] = other.head_[i];
            const std::string_view tail = other.tail();
            std::memcpy(tail_.data(), tail.data(), seam_chars);
            tail_end_ = seam_chars;
            size_ += other.size_;
        }
    } else {
        if (keeps_text_) text_ = other.text_;
        size_ = other.size_;
        head_ = other.head_;
        head_size_ = other.head_size_;
        tail_ = other.tail_;
        tail_end_ = other.tail_end_;
    }
    found_ |= other.found_;
    any_ = true;
    after_number_ = other.after_number_;
}

std::array<bool, OBJECT_FILTERS.size() - 1> ObjectClassText::keyword_classes() const {
    std::array<bool, kKeywordClasses> classes{};
    for (std::size_t k = 0; k < kKeywordClasses; ++k) classes[k] = found_ >> k & 1;
    return classes;
}

const std::vector<std::string>& object_class_fields() {
    static const std::vector<std::string> fields{"ssObjectId", "unpacked_primary_provisional_designation",
                                                 "packed_primary_provisional_designation", "topic", "cdsxmatch"};
    return fields;
}

std::vector<std::string> _object_class_ids(const AlertRow* row, const Value& alert, const ObjectClassText* alert_text,
                                           std::string_view row_member_left_out) {
    // The keyword tests see the blob with each number as one digit (the same answers,
    // without formatting a hundred numbers per alert), matched as it goes in, never kept.
    ObjectClassText blob;
    if (row && row->value().is_map()) {
        const Value& cells = row->value();
        const std::ptrdiff_t left_out =
            row_member_left_out.empty() || !cells.shape() ? -1 : cells.shape()->find(row_member_left_out);
        const auto taken = [left_out](std::size_t i) { return static_cast<std::ptrdiff_t>(i) != left_out; };
        // A row of texts (as rows are) goes in as its cells joined by blanks, which is what
        // the blob reads there: one look for the keywords instead of one per cell.
        thread_local std::string joined;
        joined.clear();
        bool texts = true, any = false;
        for (std::size_t i = 0; texts && i < cells.size(); ++i) {
            if (!taken(i)) continue;
            const Value& v = cells.at(i);
            texts = v.is_text();
            if (any) joined.push_back(' ');
            joined += v.as_text();
            any = true;
        }
        if (!texts) {
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (taken(i)) blob.add_member(cells.at(i));
        } else if (any) {
            blob.add_text(joined);
        }
    }
    if (alert_text) {
        blob.append(*alert_text);
    } else if (alert.is_map()) {
        for (std::size_t i = 0; i < alert.size(); ++i) blob.add_member(alert.at(i));
    }
    std::string topic_made, cds_made;
    const std::string_view topic = row_or_alert_text(row, alert, "topic", "topic", topic_made);
    const std::string_view cds = row_or_alert_text(row, alert, "cds", "cdsxmatch", cds_made);

    const std::array<bool, kKeywordClasses> in_text = blob.keyword_classes();
    const bool sso = (row && row->get("asteroid") == "ja") || (row && !row->get("sso").empty()) ||
                     is_set_value(alert.get("ssObjectId")) ||
                     is_set_value(alert.get("unpacked_primary_provisional_designation")) ||
                     is_set_value(alert.get("packed_primary_provisional_designation")) || contains_folded(topic, "sso") ||
                     in_text[0];
    const bool comet = in_text[1] || contains_folded(cds, "comet");
    const bool stellar = in_text[2] || contains_any_folded(cds, {"star", "var", "rr", "cepheid"});
    const bool supernova = in_text[3] || contains_folded(cds, "sn");
    const bool galaxy = in_text[4] || contains_any_folded(cds, {"gal", "agn", "qso", "quasar"});

    std::vector<std::string> ids;
    ids.reserve(kKeywordClasses + 1);  // one allocation a row, room for one more in front
    const bool passed[] = {sso, comet, stellar, supernova, galaxy};
    for (std::size_t i = 0; i < std::size(passed); ++i)
        if (passed[i]) ids.emplace_back(OBJECT_FILTERS[i].id);
    if (ids.empty()) ids.emplace_back("unknown");
    return ids;
}

std::string _object_class_label(const AlertRow* row, const Value& alert) {
    std::vector<std::string> ids = _object_class_ids(row, alert);
    std::string label;
    for (const ObjectFilter& f : OBJECT_FILTERS) {
        for (const std::string& id : ids) {
            if (id != f.id) continue;
            if (!label.empty()) label += ", ";
            label += f.label;
        }
    }
    return label;
}

std::optional<double> _mag_value_from_column(const AlertRow& row, const Value& alert, std::string_view column) {
    if (column == "mag") {
        if (!row.contains("mag")) return std::nullopt;
        return _to_float(Value::text(row.get("mag")));
    }
    const Value& v = _value_at_raw_path(alert, column);
    if (column == "scienceFlux" || column == "diaSource.psfFlux") {
        std::optional<double> flux = _to_float(v);
        if (!flux || *flux <= 0.0) return std::nullopt;  // NaN passes and gives NaN
        return flux_ab_magnitude(*flux);
    }
    return _to_float(v);
}

}  // namespace pelorn
