// The import's two JSON readers side by side: whatever the fast reader
// takes, QJsonDocument takes too and reads to the very same document;
// what the fast reader leaves, the import still reads as QJsonDocument
// does, with its messages.
#include "ImportDocument.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <ostream>

namespace Cli {

void PrintTo(const JsonField &field, std::ostream *out)
{
    *out << "{kind " << static_cast<int>(field.kind) << ", \""
         << QByteArray::fromStdString(field.text).toHex().constData() << "\", "
         << (field.integer ? std::to_string(*field.integer) : "-") << "}";
}

void PrintTo(const ImportDocument &document, std::ostream *out)
{
    *out << "object " << document.isObject << ", format ";
    PrintTo(document.format, out);
    *out << ", version ";
    PrintTo(document.version, out);
    *out << ", notes array " << document.notesIsArray << " of " << document.notes.size();
    for (const JsonNote &note : document.notes) {
        *out << "\n  object " << note.isObject << ": ";
        for (const JsonField *field :
             {&note.title, &note.scope, &note.body, &note.titleBytes, &note.scopeBytes, &note.bodyBytes})
            PrintTo(*field, out);
    }
}

} // namespace Cli

namespace {

using namespace Cli;

std::string exportOf(const std::string &notes)
{
    return "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [" + notes + "]}";
}

std::string note(const std::string &title)
{
    return "{\"title\": \"" + title + "\", \"scope\": \"1\", \"body\": \"b\"}";
}

struct ReaderCase {
    const char *name;
    std::string json;
    bool fast; // the fast reader takes it
};

class ImportReaderTest : public ::testing::TestWithParam<ReaderCase>
{};

TEST_P(ImportReaderTest, readsAsQJsonDocumentDoes)
{
    const QByteArray json = QByteArray::fromStdString(GetParam().json);
    ImportDocument withQt;
    Bilingual qtFatal;
    const bool qtTakes = readImportDocumentWithQt(json, &withQt, &qtFatal);

    ImportDocument fast;
    EXPECT_EQ(readImportDocumentFast(json, &fast), GetParam().fast);
    if (GetParam().fast) {
        ASSERT_TRUE(qtTakes) << qtFatal.english;
        EXPECT_EQ(fast, withQt);
    }

    ImportDocument read;
    Bilingual fatal;
    ASSERT_EQ(readImportDocument(json, &read, &fatal), qtTakes);
    EXPECT_EQ(read, withQt);
    EXPECT_EQ(fatal.english, qtFatal.english);
    EXPECT_EQ(fatal.chinese, qtFatal.chinese);
}

std::string deep(int levels)
{
    return exportOf(note("t")).insert(1, "\"x\": " + std::string(levels, '[') + std::string(levels, ']') + ", ");
}

const ReaderCase kReaderCases[] = {
    {"plain", exportOf(note("t") + ", " + note("u")), true},
    {"no_notes", exportOf(""), true},
    {"escapes", exportOf(note("a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u4e2d")), true},
    {"surrogate_pair", exportOf(note("\\ud83d\\ude00")), true},
    {"lone_high_surrogate", exportOf(note("a\\ud83db")), false},
    {"lone_low_surrogate", exportOf(note("a\\ude00b")), false},
    {"high_surrogate_then_letter_escape", exportOf(note("\\ud83d\\u0041")), false},
    {"surrogate_key", "{\"format\": \"kodrell-notes\", \"\\udc00\": 1, \"version\": 1, \"notes\": []}", false},
    {"escaped_nul", exportOf(note("a\\u0000b")), true},
    {"raw_nul_in_string", exportOf(note(std::string("a\0b", 3))), false},
    {"raw_nul_after", exportOf("") + std::string(1, '\0'), false},
    {"raw_nul_between_values", "{\"format\": \"kodrell-notes\",\0 \"version\": 1, \"notes\": []}", false},
    {"raw_nul_before", std::string(1, '\0') + exportOf(""), false},
    {"raw_control_in_string", exportOf(note("a\tb\x01")), false},
    {"utf8_text", exportOf(note("中文 é €")), true},
    {"noncharacter", exportOf(note("\xEF\xBF\xBE")), true},
    {"invalid_utf8",
     exportOf(note("a\xFF"
                   "b")),
     false},
    {"overlong_utf8", exportOf(note("\xC0\x80")), false},
    {"utf8_surrogate", exportOf(note("\xED\xA0\x80")), false},
    {"utf8_past_max", exportOf(note("\xF4\x90\x80\x80")), false},
    {"truncated_utf8", exportOf(note("\xE4\xB8")), false},
    {"input_ends_inside_a_utf8_sequence", "{\"notes\": [{\"title\": \"Su\xE6", false},
    {"bom", "\xEF\xBB\xBF" + exportOf(note("t")), false},
    {"leading_and_trailing_space", " \r\n\t" + exportOf(note("t")) + "\n\r\t ", true},
    {"trailing_garbage", exportOf(note("t")) + " x", false},
    {"two_documents", exportOf(note("t")) + exportOf(note("t")), false},
    {"truncated", exportOf(note("t")).substr(0, 40), false},
    {"empty", "", false},
    {"only_space", "  \n", false},
    {"top_array", "[1, 2]", false},
    {"top_string", "\"kodrell-notes\"", false},
    {"top_number", "1", false},
    {"deep_nesting_taken", deep(200), true},
    {"deep_nesting_left", deep(600), false},
    {"too_deep_for_qt", deep(5000), false},
    {"duplicate_keys",
     "{\"format\": \"x\", \"format\": \"kodrell-notes\", \"version\": 2, \"version\": 1, "
     "\"notes\": 3, \"notes\": [{\"title\": 1, \"title\": \"t\", \"body\": \"b\", \"body\": \"c\"}]}",
     true},
    {"duplicate_notes_array_then_value",
     "{\"format\": \"kodrell-notes\", \"version\": 1, \"notes\": [" + note("t") + "], \"notes\": {}}", true},
    {"unknown_keys_and_extras",
     "{\"extras\": {\"notes\": [1], \"format\": 2}, \"format\": \"kodrell-notes\", \"version\": 1, "
     "\"notes\": [{\"title\": \"t\", \"extras\": {\"title\": \"no\", \"a\": [{\"body\": 1}]}, \"body\": \"b\", \"x\": "
     "null}]}",
     true},
    {"non_object_notes", exportOf("1, \"s\", null, true, [], [" + note("t") + "]"), true},
    {"non_string_values",
     exportOf("{\"title\": true, \"scope\": null, \"body\": [], \"titleBytes\": {}, \"scopeBytes\": 1, \"bodyBytes\": "
              "false}"),
     true},
    {"byte_fields",
     exportOf("{\"title\": \"t\", \"titleBytes\": \"dA==\", \"scope\": \"0\", \"scopeBytes\": \"MA==\", \"body\": "
              "\"\", \"bodyBytes\": \"é\"}"),
     true},
    {"scope_numbers",
     exportOf("{\"scope\": 1}, {\"scope\": -0}, {\"scope\": 2.0}, {\"scope\": 1.5}, {\"scope\": 1e0}, {\"scope\": -1}, "
              "{\"scope\": 2147483648}, {\"scope\": -2147483649}, {\"scope\": 9007199254740993}, {\"scope\": "
              "1.0000000000000001}, "
              "{\"scope\": 99999999999999999999}, {\"scope\": -9223372036854775809}, {\"scope\": 1E+2}, {\"scope\": "
              "5e-324}"),
     true},
    {"version_as_real", "{\"format\": \"kodrell-notes\", \"version\": 1.0, \"notes\": []}", true},
    {"version_as_text", "{\"format\": \"kodrell-notes\", \"version\": \"1\", \"notes\": []}", true},
    {"huge_number", exportOf("{\"scope\": 1e400}"), false},
    {"huge_integer", exportOf("{\"scope\": 1" + std::string(400, '0') + "}"), false},
    {"underflowing_number", exportOf("{\"scope\": 1e-400}"), false},
    {"number_without_fraction_digits", exportOf("{\"scope\": 1.}"), false},
    {"number_without_integer_part", exportOf("{\"scope\": .5}"), false},
    {"number_with_leading_zero", exportOf("{\"scope\": 01}"), false},
    {"number_without_exponent_digits", exportOf("{\"scope\": 1e}"), false},
    {"bare_minus", exportOf("{\"scope\": -}"), false},
    {"bad_escape", exportOf(note("\\x")), false},
    {"bad_unicode_escape", exportOf(note("\\u12g4")), false},
    {"single_quotes", "{'format': 'kodrell-notes'}", false},
    {"trailing_comma", exportOf(note("t") + ","), false},
    {"literal_case", exportOf("{\"title\": True}"), false},
    {"multiline_error",
     "{\n  \"format\": \"kodrell-notes\",\n  \"notes\": [\n    {\"title\": \"中文\" \"body\"}\n  ]\n}", false},
};

INSTANTIATE_TEST_SUITE_P(Inputs, ImportReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
