// What "a note holds the text" means, for the find window and the terminal
// tool alike: the text appears as one run of characters in the note's
// title or body as the main window shows them (title trimmed of spaces;
// body trimmed of spaces, CR LF shown as a line break, undecodable bytes as
// their raw-byte characters). A match never spans a line break, the border
// between title and body, or half of a double-byte character. Without case
// sensitivity only the Latin letters A-Z and a-z fold.
//
// Records are searched in their file bytes: the query is encoded once and
// only a byte run that equals it is checked against the characters of its
// field, so that only matching notes are ever decoded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A note that holds the text, as the find window lists it.
struct FoundNote {
    int number = 0;    // record number, from 1
    std::string title; // the trimmed title
    std::string line;  // the first body line that holds the text, trimmed
                       // of spaces; empty when only the title holds it

    bool operator==(const FoundNote &other) const
    {
        return number == other.number && title == other.title && line == other.line;
    }
};

class NoteMatcher
{
public:
    // `query` is UTF-8. An empty query, one with a line break, or one with
    // a character code page 936 cannot hold finds nothing.
    NoteMatcher(std::string_view query, bool caseSensitive);

    // False when the query can find nothing at all.
    bool canMatch() const { return !m_chars.empty(); }

    // One record's bytes: 10101, or fewer for a short last record, whose
    // missing bytes read as spaces.
    std::optional<FoundNote> matchRecord(std::string_view record, int number) const;

    // Records back to back, the first of them record `firstNumber`, the
    // last possibly short. Appends the notes that match, in file order.
    void matchRecords(std::string_view records, int firstNumber, std::vector<FoundNote> &found) const;

private:
    // What the characters of a field are made of.
    enum class CharKind : unsigned char {
        Single,    // a one-byte character of code page 936
        Pair,      // a double-byte character
        Raw,       // a byte that is no character, or a lone CR or LF in the body
        LineBreak, // CR LF in the body
    };
    struct CharShape {
        CharKind kind;
        unsigned char length;
    };
    struct Field;

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    static std::optional<CharKind> kindInNotes(std::string_view ch, const std::string &bytes);
    std::size_t nextCandidate(const unsigned char *bytes, std::size_t size, std::size_t from) const;
    bool bytesMatchAt(const unsigned char *at) const;
    bool charsMatchAt(const Field &field, std::size_t &cursor, std::size_t at) const;
    std::optional<FoundNote> matchFrom(const unsigned char *record, std::size_t size, int number,
                                       std::size_t from) const;
    void chooseAnchors();

    std::vector<CharShape> m_chars;     // empty: finds nothing
    std::vector<unsigned char> m_bytes; // the query in code page 936, letters in lower case when folding
    std::vector<unsigned char> m_fold;  // 0x20 where a letter folds, else 0
    std::size_t m_anchor[2] = {0, 0};   // offsets of the two rarest query bytes
};
