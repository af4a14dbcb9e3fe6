/*
 * Reads, writes and evaluates row conditions such as not age >= 30 and city in ['a', 'b']. Text is
 * cut up by tokenize and split_clauses, then each group of tokens becomes a Clause through one of
 * two readings: parse holds to a strict grammar and returns the clauses together, while
 * parse_tolerant accepts looser input and passes each clause to a visitor as it goes. The write
 * functions turn clauses back into text that the readers understand. Evaluation stands apart: the
 * compare functions fill byte masks, and run_clauses combines the masks of its kernels block by
 * block, on several threads when there are enough rows.
 */
#include "core/condition.hpp"
#include "core/condition_compare.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

namespace kirv::core::condition {

// ------------------------------------------------------------------------------------------
// Operators and values
// ------------------------------------------------------------------------------------------

const char* op_text(Op op) {
    switch (op) {
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
    }
    return "==";
}

// Only the exact spellings pass. The tokenizer takes a whole run of operator characters as one
// token, so "=" or "=>" arrives here and is refused. On false, op is left as it was.
bool parse_op(std::string_view t, Op& op) {
    if (t == "==") op = Op::Eq;
    else if (t == "<") op = Op::Lt;
    else if (t == "<=") op = Op::Le;
    else if (t == ">") op = Op::Gt;
    else if (t == ">=") op = Op::Ge;
    else if (t == "!=") op = Op::Ne;
    else return false;
    return true;
}

// The value is kept as an exact integer, as the nearest double and as text. The double may be
// rounded above 2^53, so i is the one to use for exact comparisons.
Value Value::integer(std::int64_t v) {
    Value r;
    r.kind = Kind::Int;
    r.i = v;
    r.f = static_cast<double>(v);
    r.literal = std::to_string(v);
    return r;
}

// Throws std::invalid_argument for NaN, because format_number has no spelling for it.
Value Value::real(double v) {
    Value r;
    r.kind = Kind::Float;
    r.f = v;
    r.literal = format_number(v);
    return r;
}

// The bytes are not checked here; text that is not valid UTF-8 is refused only when quote_text
// comes to write it.
Value Value::string(std::string utf8) {
    Value r;
    r.kind = Kind::Text;
    r.text = std::move(utf8);
    return r;
}

// ------------------------------------------------------------------------------------------
// UTF-8
// ------------------------------------------------------------------------------------------

bool decode_utf8(std::string_view s, std::u32string& out) {
    // On failure out holds the code points read before the bad byte, so a caller must look at the
    // result before using it.
    out.clear();
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else return false;
        // i + extra is the index of the last continuation byte, so it has to be below n. A
        // two-byte string starting with 0xE2 needs index 2 and is refused.
        if (extra > 0 && i + static_cast<std::size_t>(extra) >= n) return false;
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 |
            // 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each length may carry, indexed by the number of continuation
        // bytes. It rejects overlong forms: C0 80 decodes to 0, below 0x80. Without it one
        // character could be written in several ways.
        static const char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += extra + 1;
    }
    return true;
}

// Does not check the code point. Surrogates and values above 0x10FFFF have to be excluded
// beforehand, as read_string and decode_utf8 do. Example: 0x20AC takes the third branch and gives
// E2 82 AC.
void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ------------------------------------------------------------------------------------------
// Tokens
// ------------------------------------------------------------------------------------------

namespace {

struct Token {
    // Name is a back-quoted name, Word a bare identifier, keywords included. Bad marks text that
    // fits no other kind; it is kept as a token so that the reading can report it in its place.
    enum class Kind { Name, Word, String, Number, Op, Test, Open, Close, Comma, Bad };
    Kind kind;
    std::string text;  // Name/String: decoded content; others: as written
    bool clean_number = true;  // Number: also a valid literal of the evaluator's language
    // Byte offsets, end exclusive, quotes included. clause_text uses them to cut the original
    // wording of a clause out of the condition for error reports.
    std::size_t begin = 0, end = 0;  // where it stands in the condition
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_op_char(char c) { return c == '=' || c == '<' || c == '>' || c == '!'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) {
    // Bytes from 0x80 up count as letters, so names in other scripts are accepted without decoding
    // the UTF-8.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

bool is_identifier(std::string_view s) {
    if (s.empty() || !is_ident_start(s[0])) return false;
    for (char c : s)
        if (!is_ident_char(c)) return false;
    return true;
}

// [+-]? (digits [. digits*] | . digits) ([eE][+-]?digits)?  or  [+-]?(inf|Inf)
bool is_number(std::string_view s, bool& is_float, bool& clean) {
    // Follows the grammar above from left to right and must use up the whole string. A point or an
    // exponent makes the number a float, so 5 is whole while 5. and 5e0 are not. clean is
    // independent of the result: 007 is still a number, only not a clean one.
    std::size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    clean = true;
    if (rest == "inf" || rest == "Inf") { is_float = true; return true; }
    std::size_t int_start = i;
    while (i < n && is_digit(s[i])) ++i;
    std::size_t int_digits = i - int_start;
    std::size_t frac_digits = 0;
    is_float = false;
    if (i < n && s[i] == '.') {
        is_float = true;
        ++i;
        std::size_t f0 = i;
        while (i < n && is_digit(s[i])) ++i;
        frac_digits = i - f0;
    }
    // A lone point or sign is no number, but one side of the point may be empty: both .5 and 5.
    // pass.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        is_float = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t e0 = i;
        while (i < n && is_digit(s[i])) ++i;
        // An exponent needs a digit, so 1e and 1e+ are refused.
        if (i == e0) return false;
    }
    if (i != n) return false;
    // The evaluator's language refuses leading zeros in whole numbers (007).
    if (!is_float && int_digits > 1 && s[int_start] == '0') {
        // A run of zeros alone stays clean: 000 passes, 007 does not. int_start lies after the
        // sign, so +007 is treated the same way.
        for (std::size_t k = int_start; k < int_start + int_digits; ++k)
            if (s[k] != '0') { clean = false; break; }
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted literal starting at s[i] (a quote). Returns false when it is not one the parser reads
// (unterminated, triple-quoted, named escapes, surrogates).
bool read_string(std::string_view s, std::size_t& i, std::string& out) {
    // On success i stands just after the closing quote. On failure it may have moved part of the
    // way, so the caller needs its own copy of the start.
    char q = s[i];
    if (i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q) return false;  // triple quotes
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i];
        if (c == q) { ++i; return true; }
        if (c == '\n' || c == '\r') return false;
        if (c != '\\') { out.push_back(c); ++i; continue; }
        if (i + 1 >= s.size()) return false;
        char e = s[i + 1];
        i += 2;
        char32_t cp;
        switch (e) {
            // A backslash before a line feed joins the two lines and adds nothing to the text.
            // parse refuses line breaks afterwards, so only the tolerant reading lets this
            // through.
            case '\n': continue;
            case '\\': out.push_back('\\'); continue;
            case '\'': out.push_back('\''); continue;
            case '"': out.push_back('"'); continue;
            case 'a': out.push_back('\a'); continue;
            case 'b': out.push_back('\b'); continue;
            case 'f': out.push_back('\f'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'r': out.push_back('\r'); continue;
            case 't': out.push_back('\t'); continue;
            case 'v': out.push_back('\v'); continue;
            case 'x': case 'u': case 'U': {
                // The digit count is fixed by the letter, and fewer hex digits make the literal
                // unreadable. Eight digits fill 32 bits exactly, so \UFFFFFFFF does not wrap and
                // is caught by the range check after the switch.
                int len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (i + len > s.size()) return false;
                cp = 0;
                for (int k = 0; k < len; ++k) {
                    int h = hex_value(s[i + k]);
                    if (h < 0) return false;
                    cp = cp * 16 + static_cast<char32_t>(h);
                }
                i += len;
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    cp = static_cast<char32_t>(e - '0');
                    // Takes up to two more octal digits: \101 goes 1, 8, 65 and gives the letter
                    // A.
                    for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i)
                        cp = cp * 8 + static_cast<char32_t>(s[i] - '0');
                    break;
                }
                if (e == 'N') return false;
                // Unknown escapes keep their backslash.
                out.push_back('\\');
                // Steps back onto the character after the backslash so that the loop treats it
                // like ordinary text: \d gives a backslash and a d, and a raw carriage return
                // there is still refused.
                i -= 1;
                continue;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        encode_utf8(cp, out);
    }
    return false;
}

bool is_keyword(const std::string& w) {
    // The tokenizer emits these as plain Word tokens; the check matters where a bare word would be
    // taken as a column. A column with such a name has to be written in back quotes.
    return w == "and" || w == "not" || w == "or" || w == "in" || w == "is" || w == "True" || w == "False" ||
           w == "None" || w == "lambda" || w == "if" || w == "else";
}

// Whether a token can name the column of a list: a quoted name, or a word that is no keyword.
bool names_column(const Token& t) {
    return t.kind == Token::Kind::Name || (t.kind == Token::Kind::Word && !is_keyword(t.text));
}

// Splits into tokens. `ok` turns false on input the tokenizer cannot read at all. Brackets and
// commas stand apart only in a list of values, which opens with "[" right after the word "in" and
// ends at "]" (or at its clause's end); anywhere else they are part of the word they are written in.
std::vector<Token> tokenize(std::string_view s, bool& ok) {
    // Walks the text once. Only in_list carries over from one token to the next; the other
    // context, whether a word follows a column or a bracket follows "in", is taken from the last
    // token emitted.
    std::vector<Token> out;
    ok = true;
    std::size_t i = 0, n = s.size();
    bool in_list = false;
    auto emit = [&](Token::Kind kind, std::string text, std::size_t begin, std::size_t end) {
        Token t{kind, std::move(text)};
        t.begin = begin;
        t.end = end;
        out.push_back(std::move(t));
    };
    while (i < n) {
        char c = s[i];
        if (is_space(c)) { ++i; continue; }
        if (c == '`') {
            std::size_t end = s.find('`', i + 1);
            // Without a closing back quote there is no telling where the name ends, so the rest of
            // the text becomes one Bad token and the scan stops.
            if (end == std::string_view::npos) { ok = false; emit(Token::Kind::Bad, std::string(s.substr(i)), i, n); return out; }
            emit(Token::Kind::Name, std::string(s.substr(i + 1, end - i - 1)), i, end + 1);
            i = end + 1;
            // A missing-value test right after the name: `name`.isna() or `name`.notna().
            for (std::string_view test : {std::string_view(".isna()"), std::string_view(".notna()")}) {
                if (s.substr(i, test.size()) != test) continue;
                // The test has to be followed by a space or the end of the text. In `a`.isna()x it
                // is not taken, and .isna()x becomes a Bad token instead.
                if (i + test.size() < n && !is_space(s[i + test.size()])) break;
                // Drops the leading point and the two brackets: .isna() has 7 characters, and the
                // 4 from index 1 are isna.
                emit(Token::Kind::Test, std::string(test.substr(1, test.size() - 3)), i, i + test.size());
                i += test.size();
                break;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            std::size_t start = i;
            std::string text;
            if (!read_string(s, i, text)) {
                // Unlike an open back quote, this does not end the scan. The literal up to the
                // next space becomes a Bad token and reading goes on, so parse_tolerant, which
                // does not look at ok, can still visit the clauses before it.
                ok = false;
                std::size_t end = start + 1;
                while (end < n && !is_space(s[end])) ++end;
                emit(Token::Kind::Bad, std::string(s.substr(start, end - start)), start, end);
                i = end;
                continue;
            }
            emit(Token::Kind::String, std::move(text), start, i);
            continue;
        }
        if (is_op_char(c)) {
            // The run is taken whole, so <= is one token and a mixture such as =< reaches parse_op
            // as one unknown operator.
            std::size_t start = i;
            while (i < n && is_op_char(s[i])) ++i;
            emit(Token::Kind::Op, std::string(s.substr(start, i - start)), start, i);
            continue;
        }
        if (c == '[' && !in_list && !out.empty() && out.back().kind == Token::Kind::Word && out.back().text == "in") {
            emit(Token::Kind::Open, "[", i, i + 1);
            in_list = true;
            ++i;
            continue;
        }
        if (in_list && (c == ',' || c == ']')) {
            emit(c == ',' ? Token::Kind::Comma : Token::Kind::Close, std::string(1, c), i, i + 1);
            if (c == ']') in_list = false;
            ++i;
            continue;
        }
        std::size_t start = i;
        // After a column, "in[" is the word and the list it opens.
        bool after_column = !in_list && !out.empty() && names_column(out.back());
        // In city in['a'] the run stops after "in", and the next round sees the bracket and opens
        // the list. Characters that would stop the run at once were handled above, so it takes at
        // least one character and the outer loop advances.
        while (i < n && !is_space(s[i]) && !is_op_char(s[i]) && s[i] != '`' && s[i] != '\'' && s[i] != '"' &&
               !(in_list && (s[i] == ',' || s[i] == ']')) &&
               !(after_column && s[i] == '[' && s.substr(start, i - start) == "in"))
            ++i;
        std::string_view run = s.substr(start, i - start);
        bool is_float = false, clean = true;
        if (is_number(run, is_float, clean)) {
            emit(Token::Kind::Number, std::string(run), start, i);
            out.back().clean_number = clean;
        } else if (is_identifier(run)) {
            emit(Token::Kind::Word, std::string(run), start, i);
            // A list without its closing bracket ends with its clause, so commas and brackets in
            // the next clause are read normally again.
            if (run == "and") in_list = false;
        } else {
            emit(Token::Kind::Bad, std::string(run), start, i);
        }
    }
    return out;
}

std::vector<std::vector<Token>> split_clauses(std::vector<Token> tokens) {
    // Starts with one clause, so the result is never empty: n separators give n + 1 clauses. Empty
    // ones are kept, which is how an empty condition or a trailing "and" gets reported. A column
    // named `and` in back quotes is a Name and does not split.
    std::vector<std::vector<Token>> clauses(1);
    for (auto& t : tokens) {
        if (t.kind == Token::Kind::Word && t.text == "and") clauses.emplace_back();
        else clauses.back().push_back(std::move(t));
    }
    return clauses;
}

// Leaves v untouched when the text is no number. Leading zeros are accepted here; the strict
// reading filters them through clean_number before it calls.
bool number_value(const std::string& text, Value& v) {
    bool is_float = false, clean = true;
    if (!is_number(text, is_float, clean)) return false;
    v.literal = text;
    if (is_float) {
        v.kind = Value::Kind::Float;
        std::string_view t = text;
        bool neg = !t.empty() && t[0] == '-';
        // The sign is taken off and put back at the end, so inf and digits share one path.
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
        if (t == "inf" || t == "Inf") v.f = std::numeric_limits<double>::infinity();
        else v.f = std::strtod(std::string(t).c_str(), nullptr);
        if (neg) v.f = -v.f;
        return true;
    }
    v.kind = Value::Kind::Int;
    std::string_view t = text;
    // std::from_chars accepts a minus sign but no plus sign.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto r = std::from_chars(t.data(), t.data() + t.size(), v.i);
    if (r.ec == std::errc::result_out_of_range) {
        // The integer does not fit into 64 bits. 9223372036854775808 gets big set and f = 2^63,
        // while i holds no usable value; literal keeps the exact digits, and write_value writes
        // those.
        v.big = true;
        v.f = std::strtod(std::string(t).c_str(), nullptr);
    } else {
        v.f = static_cast<double>(v.i);
    }
    return true;
}

[[noreturn]] void syntax(const std::string& why) { throw ParseError(ParseError::Kind::Syntax, "", why); }

// The clause the tokens stand for, as written.
std::string clause_text(std::string_view condition, const std::vector<Token>& ct) {
    if (ct.empty()) return std::string();
    return std::string(condition.substr(ct.front().begin, ct.back().end - ct.front().begin));
}

// A clause `name`.isna() or `name`.notna(), after "not " or not (`exact`: the word "not" itself;
// otherwise any first word, as the tolerant reading takes it).
bool missing_test(const std::vector<Token>& ct, Clause& cl, bool exact) {
    // Returns false without touching cl when the shape does not fit, so the caller can try the
    // other shapes. Two tokens are the plain test, three have one word before it.
    if (ct.size() < 2 || ct.size() > 3 || ct.back().kind != Token::Kind::Test) return false;
    const Token& name = ct[ct.size() - 2];
    if (name.kind != Token::Kind::Name) return false;
    bool negated = ct.size() == 3;
    if (negated && exact && !(ct[0].kind == Token::Kind::Word && ct[0].text == "not")) return false;
    cl = Clause{};
    cl.column = name.text;
    cl.missing_test = true;
    // negated ends up meaning "the value is present". A plain notna gives false != true, so true;
    // "not" before notna gives true != true, so false, the same clause as a plain isna.
    cl.negated = negated != (ct.back().text == "notna");
    return true;
}

// How the two readings take the words of a clause: a value word to a value, a name word to the
// column. A word they do not take raises ParseError; `syntax` gives the error of a clause out of shape.
struct Reading {
    // read_range and read_list know only the shape of a clause and leave each token to these
    // callbacks, so the strict and the tolerant reading share them and differ only in what they
    // accept and what they throw.
    std::function<void(const Token&, Value&)> value;
    std::function<void(const Token&, Clause&)> name;
    std::function<void(const Token&, Op&)> op;
    std::function<ParseError(const char*)> syntax;
};

bool is_word(const Token& t, const char* word) { return t.kind == Token::Kind::Word && t.text == word; }

// A range, value op name op value, from token `k` on (the tokens before it negate it).
bool range_shape(const std::vector<Token>& ct, std::size_t k) {
    // For 1 <= age < 5 with k = 0 there are five tokens, operators at 1 and 3 and the name at 2.
    // With "not" in front, k is 1 and six tokens are needed. The two values are not checked here;
    // the value callback does that.
    return ct.size() == k + 5 && ct[k + 1].kind == Token::Kind::Op && ct[k + 3].kind == Token::Kind::Op &&
           (ct[k + 2].kind == Token::Kind::Name || ct[k + 2].kind == Token::Kind::Word);
}

void read_range(const std::vector<Token>& ct, std::size_t k, const Reading& r, Clause& cl) {
    cl.range = true;
    r.value(ct[k], cl.low);
    r.value(ct[k + 4], cl.value);
    Op left;
    r.op(ct[k + 1], left);
    r.op(ct[k + 3], cl.op);
    // The left operator is written from the value's side. 1 <= age is stored as age >= 1, so that
    // both comparisons of a range have the column on the left.
    cl.low_op = swapped(left);
    r.name(ct[k + 2], cl);
}

// A list, name in [value, ...], from token `k` on.
bool list_shape(const std::vector<Token>& ct, std::size_t k) {
    // Asks only for the word "in" after the name, so that a badly written list gets the error
    // message for lists instead of the one for clauses in general.
    return ct.size() >= k + 2 && is_word(ct[k + 1], "in");
}

void read_list(const std::vector<Token>& ct, std::size_t k, const Reading& r, Clause& cl) {
    cl.in_list = true;
    std::size_t last = ct.size() - 1;
    // Name, "in" and both brackets make four tokens, so an empty list [] passes and leaves values
    // empty.
    if (ct.size() < k + 4 || ct[k + 2].kind != Token::Kind::Open || ct[last].kind != Token::Kind::Close)
        throw r.syntax("a list of values is written [value, value, ...]");
    // Steps over a value and its comma at a time. For a in [1, 2] last is 6: i = 3 reads 1 and
    // finds a comma at 4, i = 5 reads 2 and meets the bracket. In [1,] last is 5, so i + 2 == last
    // reveals the trailing comma.
    for (std::size_t i = k + 3; i < last; i += 2) {
        Value v;
        r.value(ct[i], v);
        cl.values.push_back(std::move(v));
        if (i + 1 < last && ct[i + 1].kind != Token::Kind::Comma)
            throw r.syntax("the values of a list are separated by commas");
        if (i + 2 == last) throw r.syntax("a list of values does not end in a comma");
    }
    r.name(ct[k], cl);
}

}  // namespace

Op swapped(Op op) {
    // Exchanges the two sides, which is not negation: 1 < a becomes a > 1. Equality and inequality
    // read the same both ways.
    switch (op) {
        case Op::Lt: return Op::Gt;
        case Op::Le: return Op::Ge;
        case Op::Gt: return Op::Lt;
        case Op::Ge: return Op::Le;
        default: return op;
    }
}

// Breaks a clause into single comparisons on its column. The result does not carry negated, nor
// whether the parts of a list are alternatives and those of a range hold together; the caller
// takes that from the original clause. An empty list gives no comparisons.
std::vector<Clause> comparisons(const Clause& clause) {
    Clause one;
    one.column = clause.column;
    one.bare = clause.bare;
    std::vector<Clause> out;
    if (clause.in_list) {
        for (const Value& v : clause.values) {
            one.op = Op::Eq;
            one.value = v;
            out.push_back(one);
        }
        return out;
    }
    if (clause.range) {
        one.op = clause.low_op;
        one.value = clause.low;
        out.push_back(one);
    }
    one.op = clause.op;
    one.value = clause.value;
    one.missing_test = clause.missing_test;
    out.push_back(one);
    return out;
}

std::vector<Clause> parse(std::string_view condition) {
    bool ok = true;
    auto tokens = tokenize(condition, ok);
    if (!ok) syntax("unreadable condition");
    // The tokenizer treats line breaks as spaces and allows them inside back-quoted names, so they
    // are looked for in the raw text. This also covers a break inside a quoted value.
    for (char c : condition)
        if (c == '\n' || c == '\r' || c == '\f' || c == '\v') syntax("line break in condition");
    Reading strict;
    strict.value = [](const Token& t, Value& v) {
        if (t.kind == Token::Kind::String) v = Value::string(t.text);
        else if (t.kind == Token::Kind::Number && t.clean_number) number_value(t.text, v);
        else syntax("bad value");
    };
    strict.name = [](const Token& t, Clause& cl) {
        if (t.kind == Token::Kind::Name) {
            cl.column = t.text;
        } else if (t.kind == Token::Kind::Word && !is_keyword(t.text) && t.text != "inf" && t.text != "Inf") {
            cl.column = t.text;
            // Remembers that the name stood without back quotes.
            cl.bare = true;
        } else {
            syntax("bad column name");
        }
    };
    strict.op = [](const Token& t, Op& op) {
        if (t.kind != Token::Kind::Op || !parse_op(t.text, op)) syntax("bad operator");
    };
    strict.syntax = [](const char* why) { return ParseError(ParseError::Kind::Syntax, "", why); };
    std::vector<Clause> out;
    for (auto& ct : split_clauses(std::move(tokens))) {
        // An empty clause gets the kind Missing, so callers can tell it from a clause that has the
        // wrong shape.
        if (ct.empty()) throw ParseError(ParseError::Kind::Missing, "", "empty clause");
        Clause cl;
        if (missing_test(ct, cl, true)) {
            out.push_back(std::move(cl));
            continue;
        }
        // k is the index where the clause proper begins: 1 after "not", otherwise 0. The shape
        // tests and readers below count from it.
        std::size_t k = is_word(ct[0], "not") ? 1 : 0;
        cl.negated = k == 1;
        if (range_shape(ct, k)) {
            read_range(ct, k, strict, cl);
        } else if (list_shape(ct, k)) {
            read_list(ct, k, strict, cl);
        } else {
            // k is 1 only when ct[0] exists, so the subtraction cannot go below zero; a lone "not"
            // gives 0 and is refused.
            if (ct.size() - k != 3) syntax("clause is not: [not] name operator value");
            strict.name(ct[k], cl);
            strict.op(ct[k + 1], cl.op);
            strict.value(ct[k + 2], cl.value);
        }
        out.push_back(std::move(cl));
    }
    return out;
}

void parse_tolerant(std::string_view condition, const std::function<void(const Clause&)>& visit) {
    // ok is set but not consulted: unreadable parts are Bad tokens and fail, if at all, when their
    // clause is read. By then the clauses before them have been visited, so a visitor must cope
    // with an exception after some calls.
    bool ok = true;
    auto tokens = tokenize(condition, ok);
    // The callbacks below hold this by reference, and the loop sets it before each clause is read,
    // so an error carries the text of the clause it arose in.
    std::string written;  // the clause being read, as written
    Reading tolerant;
    tolerant.value = [&](const Token& t, Value& v) {
        if (t.kind == Token::Kind::String) {
            v = Value::string(t.text);
        } else if (t.kind != Token::Kind::Number || !number_value(t.text, v)) {
            std::string msg = "invalid value " + (t.kind == Token::Kind::Name ? "`" + t.text + "`" : t.text);
            throw ParseError(ParseError::Kind::BadValue, t.text, msg, written);
        }
    };
    tolerant.op = [&](const Token& t, Op& op) {
        if (t.kind != Token::Kind::Op || !parse_op(t.text, op))
            throw ParseError(ParseError::Kind::Operator, t.kind == Token::Kind::Name ? "`" + t.text + "`" : t.text,
                             "Unknown operator", written);
    };
    // Takes the text of whatever token stands in the name's place, without looking at its kind.
    tolerant.name = [](const Token& t, Clause& cl) { cl.column = t.text; };
    tolerant.syntax = [&](const char* why) { return ParseError(ParseError::Kind::Syntax, "", why, written); };
    for (auto& ct : split_clauses(std::move(tokens))) {
        written = clause_text(condition, ct);
        Clause cl;
        // Here a first word other than "not" also negates the test.
        if (missing_test(ct, cl, false)) {
            visit(cl);
            continue;
        }
        if (ct.size() < 3)
            throw ParseError(ParseError::Kind::Missing, "", ct.empty() ? "empty clause" : "incomplete clause", written);
        // A range or a list, alone or after one word that negates it.
        bool done = false;
        // First tries the clause without a negating word, then with one token before it. At least
        // three tokens are present, so ct[k] exists in both rounds. A list needs its name in back
        // quotes here, whereas a range also takes a bare word.
        for (std::size_t k = 0; k < 2 && !done; ++k) {
            bool range = range_shape(ct, k);
            if (!range && !(ct[k].kind == Token::Kind::Name && list_shape(ct, k))) continue;
            cl.negated = k == 1;
            if (range) read_range(ct, k, tolerant, cl);
            else read_list(ct, k, tolerant, cl);
            done = true;
        }
        if (!done) {
            std::size_t k = 0;
            // With more than three tokens the first one counts as the negation, whatever it says,
            // and tokens after the value are not read.
            if (ct.size() > 3) { cl.negated = true; k = 1; }
            // The value first, then the operator, then (by the caller) the column.
            tolerant.value(ct[k + 2], cl.value);
            tolerant.op(ct[k + 1], cl.op);
            tolerant.name(ct[k], cl);
        }
        visit(cl);
    }
}

// ------------------------------------------------------------------------------------------
// Writing
// ------------------------------------------------------------------------------------------

std::string quote_name(std::string_view name) {
    if (name.empty()) throw std::invalid_argument("an empty column name cannot be written in a condition");
    std::u32string cps;
    if (!decode_utf8(name, cps)) throw std::invalid_argument("column name is not valid UTF-8");
    for (char32_t c : cps) {
        // The syntax has no escape inside back quotes: the tokenizer ends a name at the next one,
        // so such a name would be read back cut short.
        if (c == U'`') throw std::invalid_argument("a column name holding a back quote cannot be written in a condition");
        // These are the characters at which Python's str.splitlines breaks a line, more than the
        // four that parse refuses.
        if (c == U'\n' || c == U'\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) || c == 0x85 ||
            c == 0x2028 || c == 0x2029)
            throw std::invalid_argument("a column name holding a line break cannot be written in a condition");
    }
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('`');
    out.append(name);
    out.push_back('`');
    return out;
}

std::string quote_text(std::string_view utf8) {
    // The escapes written here are ones read_string understands, so the text comes back unchanged:
    // it's becomes 'it\'s'. Decoding first means invalid UTF-8 throws instead of being written.
    std::u32string cps;
    if (!decode_utf8(utf8, cps)) throw std::invalid_argument("text value is not valid UTF-8");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('\'');
    for (char32_t c : cps) {
        switch (c) {
            case U'\\': out += "\\\\"; continue;
            case U'\'': out += "\\'"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            default: break;
        }
        // Control characters go out as two hex digits, enough because the highest is 0x9f: 0x85
        // becomes \x85. Written raw, some of them would act as line breaks or be invisible.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
            out += "\\x";
            out.push_back(hex[(c >> 4) & 0xF]);
            out.push_back(hex[c & 0xF]);
        } else if (c == 0x2028 || c == 0x2029) {
            out += c == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            encode_utf8(c, out);
        }
    }
    out.push_back('\'');
    return out;
}

std::string float_repr(double v) {
    // Takes the shortest digits and the exponent from std::to_chars and lays them out as Python's
    // repr does.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') { out.push_back('-'); pos = 1; }
    std::size_t epos = sci.find('e');
    std::string digits;
    for (std::size_t k = pos; k < epos; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    int exp = std::stoi(sci.substr(epos + 1));
    // Strip trailing zeros of the digits (keep one).
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // decpt is where the point falls, counted from the first digit: 123.45 has the digits 12345
    // and exponent 2, so decpt is 3. It is 0 or negative for values below 0.1.
    int decpt = exp + 1;
    int nd = static_cast<int>(digits.size());
    // Outside this range the exponent form is used. 0.0001 has decpt -3 and stays plain, 0.00001
    // has -4 and becomes 1e-05; 1e16 has 17 and becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= nd) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - nd), '0');
            // The added .0 makes the number a float again when it is read: 1500 has the digits 15
            // and decpt 4, so two zeros and .0 follow. In the exponent form the e does the same.
            out += ".0";
        } else {
            out += digits.substr(0, decpt);
            out.push_back('.');
            out += digits.substr(decpt);
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        int e = decpt - 1;
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        int ae = e < 0 ? -e : e;
        if (ae < 10) out.push_back('0');
        out += std::to_string(ae);
    }
    return out;
}

std::string format_number(double v) {
    // The tokenizer does not read nan as a number, so a written NaN would come back as a word.
    if (std::isnan(v)) throw std::invalid_argument("NaN cannot be written as a condition value");
    return float_repr(v);
}

std::string format_number(std::int64_t v) { return std::to_string(v); }

namespace {
std::string head(std::string_view column, Op op, bool negated) {
    std::string out = negated ? "not " : "";
    out += quote_name(column);
    out.push_back(' ');
    out += op_text(op);
    out.push_back(' ');
    return out;
}
}  // namespace

std::string write_value(const Value& value) {
    std::string v;
    switch (value.kind) {
        // i cannot hold a big integer, so its literal is written instead. That literal may already
        // start with a plus sign, which is why the check below looks at v[0] before adding one.
        case Value::Kind::Int: v = value.big ? value.literal : format_number(value.i); break;
        case Value::Kind::Float: v = format_number(value.f); break;
        case Value::Kind::Text: v = quote_text(value.text); break;
    }
    // A number written with a plus sign keeps it: the frame library's evaluator reads a signed
    // number as an operation, which compares in double precision where a plain one may not.
    if (value.kind != Value::Kind::Text && !value.literal.empty() && value.literal[0] == '+' && v[0] != '+') v = "+" + v;
    return v;
}

std::string write_clause(std::string_view column, Op op, const Value& value, bool negated) {
    return head(column, op, negated) + write_value(value);
}

std::string write_clause(std::string_view column, Op op, double value, bool negated) {
    return head(column, op, negated) + format_number(value);
}

std::string write_clause(std::string_view column, Op op, std::int64_t value, bool negated) {
    return head(column, op, negated) + format_number(value);
}

std::string write_clause(std::string_view column, Op op, std::string_view text, bool negated) {
    return head(column, op, negated) + quote_text(text);
}

// The inverse of reading: a clause is written in the form its flags name, tested in the order
// missing test, list, range, single comparison.
std::string write_clause(const Clause& c) {
    // negated already means "present" for a missing test, so "not `a`.isna()" comes out as
    // `a`.notna().
    if (c.missing_test) return write_missing_test(c.column, c.negated);
    if (c.in_list) {
        std::string out = (c.negated ? "not " : "") + quote_name(c.column) + " in [";
        for (std::size_t k = 0; k < c.values.size(); ++k) out += (k ? ", " : "") + write_value(c.values[k]);
        return out + "]";
    }
    // low_op is turned back to the value's side: low 1 with >= and value 5 with < gives 1 <= `a` <
    // 5. head gets false because "not" already stands at the front.
    if (c.range)
        return (c.negated ? "not " : "") + write_value(c.low) + " " + op_text(swapped(c.low_op)) + " " +
               head(c.column, c.op, false) + write_value(c.value);
    return write_clause(c.column, c.op, c.value, c.negated);
}

std::string write_missing_test(std::string_view column, bool present) {
    return quote_name(column) + (present ? ".notna()" : ".isna()");
}

std::string join_clauses(const std::vector<std::string>& clauses) {
    // No clauses give an empty string, which parse refuses as an empty clause.
    std::string out;
    for (std::size_t k = 0; k < clauses.size(); ++k) {
        if (k) out += " and ";
        out += clauses[k];
    }
    return out;
}

// ------------------------------------------------------------------------------------------
// Masks
// ------------------------------------------------------------------------------------------

void and_into(std::uint8_t* acc, const std::uint8_t* other, std::size_t n) {
    // Three-valued "and": a false side decides the result, so false and missing is false, while
    // true and missing is missing. The bit test needs kMissing to be a bit that neither kTrue nor
    // kFalse has set. There are no branches on the loop's course, so entries are independent of
    // each other.
    for (std::size_t k = 0; k < n; ++k) {
        std::uint8_t a = acc[k], b = other[k];
        std::uint8_t either_false = static_cast<std::uint8_t>((a == kFalse) | (b == kFalse));
        std::uint8_t any_missing = static_cast<std::uint8_t>(((a | b) & kMissing) != 0);
        acc[k] = either_false ? kFalse : (any_missing ? kMissing : kTrue);
    }
}

void negate(std::uint8_t* mask, std::size_t n) {
    // A missing entry becomes true just like a false one, so after this call the mask holds no
    // missing entries. Swapping the order of negate and and_into would therefore change results.
    for (std::size_t k = 0; k < n; ++k) mask[k] = mask[k] == kTrue ? kFalse : kTrue;
}

void fill(std::uint8_t* out, std::size_t n, std::uint8_t value) { std::memset(out, value, n); }

namespace {

// Values that cannot be read in place (another byte order, a stride, a misaligned start) are copied
// block by block into an aligned native buffer first, so the comparison loops only ever see plain
// runs.
template <class T>
void compare_any(const char* p, std::ptrdiff_t stride, std::size_t n, Op op, const Number& value, NumericMode mode,
                 bool swapped, std::uint8_t* out) {
    // Reading in place needs three things together: native byte order, no gaps between elements
    // and an aligned start. Otherwise the T pointer below would be invalid or show wrong values.
    bool direct = !swapped && stride == static_cast<std::ptrdiff_t>(sizeof(T)) &&
                  reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
    if (direct) {
        detail::compare_run(reinterpret_cast<const T*>(p), n, op, value, mode, out);
        return;
    }
    constexpr std::size_t kChunk = 2048;
    alignas(64) T buf[kChunk];
    unsigned char bytes[sizeof(T)];
    // 5000 elements go through the buffer as 2048, 2048 and 904. Each part is compared before the
    // next overwrites it, and its results land at the same offset in out.
    for (std::size_t begin = 0; begin < n; begin += kChunk) {
        std::size_t m = std::min(kChunk, n - begin);
        const char* q = p + static_cast<std::ptrdiff_t>(begin) * stride;
        for (std::size_t k = 0; k < m; ++k) {
            std::memcpy(bytes, q + static_cast<std::ptrdiff_t>(k) * stride, sizeof(T));
            // The bytes are turned round in a byte array, before they are ever treated as a T,
            // because a reversed floating-point pattern need not survive being handled as a
            // number.
            if (swapped) std::reverse(bytes, bytes + sizeof(T));
            std::memcpy(&buf[k], bytes, sizeof(T));
        }
        detail::compare_run(buf, m, op, value, mode, out + begin);
    }
}

}  // namespace

void compare_numeric(const void* data, std::ptrdiff_t stride, ElementType type, std::size_t n, Op op,
                     const Number& value, NumericMode mode, std::uint8_t* out, bool swapped) {
    const char* p = static_cast<const char*>(data);
    // Only chooses the element type; Bool is compared as its stored byte.
    switch (type) {
        case ElementType::Bool:
        case ElementType::U8: compare_any<std::uint8_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::I8: compare_any<std::int8_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::I16: compare_any<std::int16_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::I32: compare_any<std::int32_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::I64: compare_any<std::int64_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::U16: compare_any<std::uint16_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::U32: compare_any<std::uint32_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::U64: compare_any<std::uint64_t>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::F32: compare_any<float>(p, stride, n, op, value, mode, swapped, out); return;
        case ElementType::F64: compare_any<double>(p, stride, n, op, value, mode, swapped, out); return;
    }
}

void compare_codes(const void* data, std::ptrdiff_t stride, int itemsize, std::size_t n, Op op, std::int64_t code,
                   std::uint8_t* out) {
    const char* p = static_cast<const char*>(data);
    // Compares category codes, so < and > follow the order of the codes and not of any labels.
    // Elements are read in place, without the copying compare_any does, so they must be aligned
    // and in native byte order.
    for (std::size_t k = 0; k < n; ++k) {
        const char* e = p + static_cast<std::ptrdiff_t>(k) * stride;
        std::int64_t c = itemsize == 1 ? *reinterpret_cast<const std::int8_t*>(e)
                         : itemsize == 2 ? *reinterpret_cast<const std::int16_t*>(e)
                         : itemsize == 4 ? *reinterpret_cast<const std::int32_t*>(e)
                                         : *reinterpret_cast<const std::int64_t*>(e);
        bool r;
        // A negative code stands for a missing value: it differs from everything and satisfies no
        // other operator. Passing -1 as code therefore makes == false and != true for each row.
        if (c < 0) r = op == Op::Ne;
        else switch (op) {
            case Op::Eq: r = c == code; break;
            case Op::Ne: r = c != code; break;
            case Op::Lt: r = c < code; break;
            case Op::Le: r = c <= code; break;
            case Op::Gt: r = c > code; break;
            default: r = c >= code; break;
        }
        out[k] = r ? kTrue : kFalse;
    }
}

int compare_int_double(std::int64_t a, double b) {
    // The result is the sign of a - b, with 2 for "unordered". Turning a into a double instead
    // would lose low bits: 9007199254740993 would equal 9007199254740992.0, while this function
    // returns 1.
    if (std::isnan(b)) return 2;
    // 2^63 is exact as a double, whereas the largest int64 is not. The two bounds also catch the
    // infinities and keep the cast below in range, outside of which it is undefined.
    if (b >= 9223372036854775808.0) return -1;
    if (b < -9223372036854775808.0) return 1;
    auto t = static_cast<std::int64_t>(b);  // truncation, exact for |b| < 2^63
    if (a < t) return -1;
    if (a > t) return 1;
    // The whole parts are equal, so the fraction decides. 3 against 3.5 leaves 0.5 and gives -1;
    // -3 against -3.5 leaves -0.5 and gives 1.
    double frac = b - static_cast<double>(t);
    if (frac > 0) return -1;
    if (frac < 0) return 1;
    return 0;
}

Text::Text(std::string_view utf8) {
    decode_utf8(utf8, cps);
    char32_t mx = 0;
    for (char32_t c : cps) mx = c > mx ? c : mx;
    // The narrowest width that holds the largest code point: 0xE9 fits in 1 byte, 0x20AC needs 2.
    // CPython stores its strings the same way, which lets equal_text compare raw bytes.
    width = mx < 0x100 ? 1 : mx < 0x10000 ? 2 : 4;
    bytes.resize(cps.size() * width);
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t c = cps[k];
        if (width == 1) bytes[k] = static_cast<char>(static_cast<unsigned char>(c));
        else if (width == 2) { auto u = static_cast<std::uint16_t>(c); std::memcpy(&bytes[k * 2], &u, 2); }
        else { auto u = static_cast<std::uint32_t>(c); std::memcpy(&bytes[k * 4], &u, 4); }
    }
}

namespace {

inline char32_t read_cp(const Item& it, std::int64_t k) {
    // k counts characters, not bytes; the cast to the item's width does the scaling.
    if (it.width == 1) return static_cast<const std::uint8_t*>(it.data)[k];
    if (it.width == 2) return static_cast<const std::uint16_t*>(it.data)[k];
    return static_cast<const std::uint32_t*>(it.data)[k];
}

int compare_text(const Item& it, const Text& t) {
    // Compares code point by code point over the common length, so the widths of the two sides may
    // differ. If that part is equal, the shorter text comes first: "ab" before "abc".
    auto m = std::min<std::int64_t>(it.len, static_cast<std::int64_t>(t.cps.size()));
    for (std::int64_t k = 0; k < m; ++k) {
        char32_t a = read_cp(it, k), b = t.cps[k];
        if (a != b) return a < b ? -1 : 1;
    }
    auto tl = static_cast<std::int64_t>(t.cps.size());
    return it.len < tl ? -1 : it.len > tl ? 1 : 0;
}

bool equal_text(const Item& it, const Text& t) {
    // A different width means different text only if the item is stored in its narrowest width, as
    // t is. The cheap width and length tests come first and also ensure that memcmp reads the same
    // number of bytes from both sides.
    return it.width == t.width && it.len == static_cast<std::int64_t>(t.cps.size()) &&
           std::memcmp(it.data, t.bytes.data(), t.bytes.size()) == 0;
}

inline bool from_order(int c, Op op) {
    // 2 is the unordered result, from a NaN: nothing but != holds.
    if (c == 2) return op == Op::Ne;
    switch (op) {
        case Op::Eq: return c == 0;
        case Op::Ne: return c != 0;
        case Op::Lt: return c < 0;
        case Op::Le: return c <= 0;
        case Op::Gt: return c > 0;
        default: return c >= 0;
    }
}

}  // namespace

namespace {
void run_block(const std::vector<ClauseKernel>& clauses, std::size_t begin, std::size_t count, std::uint8_t* out,
               std::uint8_t* missing, std::uint8_t* scratch, bool three_valued) {
    // The first clause writes straight into the output; each later one goes to scratch and is
    // merged. scratch must therefore hold count bytes, and out doubles as the running result.
    std::uint8_t* acc = out + begin;
    if (!three_valued) {
        // Only kTrue and kFalse: plain bitwise logic, which vectorises.
        for (std::size_t c = 0; c < clauses.size(); ++c) {
            std::uint8_t* target = c == 0 ? acc : scratch;
            clauses[c].fill(begin, count, target);
            // Flipping with ^ 1 relies on kFalse being 0 and kTrue being 1. It is valid only on
            // this path, where no entry is missing.
            std::uint8_t flip = clauses[c].negated ? 1 : 0;
            if (c == 0) {
                if (flip)
                    for (std::size_t k = 0; k < count; ++k) acc[k] ^= 1;
            } else {
                for (std::size_t k = 0; k < count; ++k) acc[k] &= static_cast<std::uint8_t>(scratch[k] ^ flip);
            }
        }
        if (missing) std::memset(missing + begin, 0, count);
        return;
    }
    for (std::size_t c = 0; c < clauses.size(); ++c) {
        std::uint8_t* target = c == 0 ? acc : scratch;
        clauses[c].fill(begin, count, target);
        // Negation belongs to the single clause, so it has to happen before the merge; afterwards
        // it would turn the whole result so far.
        if (clauses[c].negated) negate(target, count);
        if (c > 0) and_into(acc, scratch, count);
    }
    // Has to run before the next loop, which reduces acc to 0 and 1 and so wipes out the missing
    // marks. A row counts as missing only when the joined result is, not when one clause was
    // missing and another false.
    if (missing)
        for (std::size_t k = 0; k < count; ++k) missing[begin + k] = acc[k] == kMissing;
    for (std::size_t k = 0; k < count; ++k) acc[k] = acc[k] == kTrue;
}
}  // namespace

void run_clauses(const std::vector<ClauseKernel>& clauses, std::size_t n, std::uint8_t* out, std::uint8_t* missing,
                 unsigned threads) {
    constexpr std::size_t kBlock = 16384;
    constexpr std::size_t kRowsPerThread = 1 << 20;
    // Without clauses no row is selected.
    if (clauses.empty()) {
        std::memset(out, 0, n);
        if (missing) std::memset(missing, 0, n);
        return;
    }
    // One clause that cannot run in parallel keeps the whole job on the calling thread, and one
    // that may have missing values puts all blocks on the three-valued path.
    bool parallel = true, three_valued = false;
    for (auto& c : clauses) {
        parallel = parallel && c.parallel;
        three_valued = three_valued || c.may_be_missing;
    }
    // Each worker should have at least 2^20 rows to be worth starting: 3,000,000 rows with 8
    // threads allowed give 2 workers. The result 0, from few rows or threads = 0, is raised to 1
    // below.
    std::size_t workers = parallel ? std::min<std::size_t>(threads, n / kRowsPerThread) : 1;
    if (workers < 1) workers = 1;
    // Rounds up: 40000 rows make 3 blocks, the last with 7232 rows, which is why work takes the
    // minimum of kBlock and n - begin.
    std::size_t blocks = (n + kBlock - 1) / kBlock;
    auto work = [&](std::size_t w) {
        // One scratch buffer per worker, since they run at the same time.
        std::vector<std::uint8_t> scratch(kBlock);
        // Worker w takes blocks w, w + workers and so on. These never overlap, so the workers
        // write to separate parts of out and missing and need no lock. The kernels' fill, however,
        // is called from several threads at once on different rows.
        for (std::size_t b = w; b < blocks; b += workers) {
            std::size_t begin = b * kBlock;
            run_block(clauses, begin, std::min(kBlock, n - begin), out, missing, scratch.data(), three_valued);
        }
    };
    if (workers == 1) {
        work(0);
        return;
    }
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    // The calling thread does share 0 itself, so only workers - 1 threads are started. The joins
    // must follow before returning, because work refers to local variables.
    work(0);
    for (auto& t : pool) t.join();
}

std::uint8_t compare_item(const Item& it, Op op, const Text* text, const Number* number) {
    // Signals that this comparison cannot be decided here and is left to the caller. It needs to
    // differ from kTrue and kFalse, and compare_items tests for the same value.
    constexpr std::uint8_t kInterpreter = 0xFF;
    bool equality = op == Op::Eq || op == Op::Ne;
    bool r;
    switch (it.tag) {
        // A null behaves like a missing code: only != holds.
        case Item::Tag::Null: r = op == Op::Ne; break;
        case Item::Tag::Str:
            if (text) {
                r = equality ? (equal_text(it, *text) == (op == Op::Eq)) : from_order(compare_text(it, *text), op);
            } else {
                // Text against a number can only be unequal, while an ordering between them has no
                // answer here.
                if (!equality) return kInterpreter;
                r = op == Op::Ne;
            }
            break;
        case Item::Tag::Int:
        case Item::Tag::Float:
            if (number) {
                int c;
                if (it.tag == Item::Tag::Int) {
                    if (number->is_int) c = it.i < number->i ? -1 : it.i > number->i ? 1 : 0;
                    else c = compare_int_double(it.i, number->f);
                } else if (number->is_int) {
                    // The helper wants the integer first, so the sides are exchanged and the sign
                    // is turned back: item 3.5 against 3 gives -1 and so 1. The unordered 2 must
                    // not be negated, or from_order would take -2 for "less".
                    int rc = compare_int_double(number->i, it.f);
                    c = rc == 2 ? 2 : -rc;
                } else {
                    c = std::isnan(number->f) ? 2 : it.f < number->f ? -1 : it.f > number->f ? 1 : 0;
                }
                r = from_order(c, op);
            } else {
                if (!equality) return kInterpreter;
                r = op == Op::Ne;
            }
            break;
        default: return kInterpreter;
    }
    return r ? kTrue : kFalse;
}

bool compare_items(const Item* items, std::size_t n, Op op, const Text* text, const Number* number,
                   std::uint8_t* out) {
    // Stops at the first item that cannot be decided. out is then filled only up to that item, so
    // after false the caller has to discard it and compare the whole run some other way.
    for (std::size_t k = 0; k < n; ++k) {
        std::uint8_t r = compare_item(items[k], op, text, number);
        if (r == 0xFF) return false;
        out[k] = r;
    }
    return true;
}

}  // namespace kirv::core::condition
