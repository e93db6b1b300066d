/*
 * Tests how the form's settings travel between SettingsValues, SettingsRecord and a JSON file.
 * Saving goes through make_settings_record, format_settings and save_settings; starting goes
 * through load_settings, which gives an empty record for a file it refuses, and initial_values,
 * which fills in what is missing. no_file_values is the base that the read cases change and then
 * compare through expect_values. Refused input leads to the defaults without an exception, while a
 * failed save throws std::runtime_error.
 */
#include "core/settings.h"

#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vellumia {
namespace {

// Spelled out again here, so that a change to the defaults in the code under test makes these
// tests fail instead of passing along with it.
const char* const DEFAULT_PROMPT = "写实写真风，替换人物为亚洲女性，保持手里的产品不变";
const char* const GENERAL_NAME = "通用（推荐）";
const char* const CUSTOM_NAME = "自定义（不覆盖）";
const char* const GENERAL_TEXT =
    "模糊, 低清晰度, 噪点, 锯齿, 水印, 文字, logo, 重复物体, 变形, 畸变, 过曝, 欠曝, 色彩失真, "
    "blurry, low quality, watermark, text, distorted";
const char* const GOODS_TEXT =
    "模糊, 低清晰度, 水印, 文字, logo, 重复商品, 边缘残缺, 抠图痕迹, 阴影异常, 比例失真, 颜色偏差, "
    "blurry, watermark, text, duplicated object, bad edges";
// Counts beyond the 64-bit range are expected to stop at these two bounds instead of wrapping:
// 18446744073709551615 reads as 9223372036854775807, and -1e300 as the smallest value.
constexpr std::int64_t LARGEST_COUNT = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t SMALLEST_COUNT = std::numeric_limits<std::int64_t>::min();

#ifdef Q_OS_WIN
// The written JSON breaks its lines the platform's way, so the expected texts join their lines
// with this instead of a fixed line feed.
const std::string EOL = "\r\n";
#else
const std::string EOL = "\n";
#endif

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// The form's start when there is no settings file, worked out here rather than taken from the code.
SettingsValues no_file_values()
{
    // The fields not set below (concurrency, retries, skip_done, name_by_input, window_geometry)
    // keep the values that SettingsValues itself starts with.
    SettingsValues v;
    v.url_input = "";
    v.prompt_txt = "";
    v.mask_url = "";
    v.prompt_default = u8(DEFAULT_PROMPT);
    v.neg = u8(GENERAL_TEXT);
    v.neg_template = u8(GENERAL_NAME);
    v.strength = 0.6;
    v.watermark = false;
    // Follows the current folder at the time of the call, so both sides of a comparison need the
    // same one.
    v.outdir = QDir::toNativeSeparators(QDir::currentPath() + "/output");
    v.count = 1;
    v.auto_preview = true;
    v.preview_geometry = "640x520+100+100";
    return v;
}

// Goes field by field, so that a failure points at the field that differs; the QStrings pass
// through std::string, which GoogleTest prints as text. window_geometry is not compared. A new
// field needs its own line here, or the tests that call this do not see it.
void expect_values(const SettingsValues& actual, const SettingsValues& expected)
{
    EXPECT_EQ(actual.url_input.toStdString(), expected.url_input.toStdString());
    EXPECT_EQ(actual.prompt_txt.toStdString(), expected.prompt_txt.toStdString());
    EXPECT_EQ(actual.mask_url.toStdString(), expected.mask_url.toStdString());
    EXPECT_EQ(actual.prompt_default.toStdString(), expected.prompt_default.toStdString());
    EXPECT_EQ(actual.neg.toStdString(), expected.neg.toStdString());
    EXPECT_EQ(actual.neg_template.toStdString(), expected.neg_template.toStdString());
    // Exact, with no tolerance: a strength has to survive writing and reading without losing a
    // digit.
    EXPECT_EQ(actual.strength, expected.strength);
    EXPECT_EQ(actual.watermark, expected.watermark);
    EXPECT_EQ(actual.outdir.toStdString(), expected.outdir.toStdString());
    EXPECT_EQ(actual.count, expected.count);
    EXPECT_EQ(actual.auto_preview, expected.auto_preview);
    EXPECT_EQ(actual.preview_geometry.toStdString(), expected.preview_geometry.toStdString());
    EXPECT_EQ(actual.concurrency, expected.concurrency);
    EXPECT_EQ(actual.retries, expected.retries);
    EXPECT_EQ(actual.skip_done, expected.skip_done);
    EXPECT_EQ(actual.name_by_input, expected.name_by_input);
}

TEST(SettingsFile, PathLiesUnderTheHomeFolder)
{
    // The same folders below home are expected on every platform; just the separators follow the
    // system.
    const QString expected =
        QDir::toNativeSeparators(QDir::homePath() + "/AppData/Roaming/Quillmere/settings_ui_opt.json");
    EXPECT_EQ(SETTINGS_PATH().toStdString(), expected.toStdString());
}

TEST(SettingsFile, DefaultOutputFolderIsAbsolute)
{
    EXPECT_TRUE(QFileInfo(default_outdir()).isAbsolute());
    EXPECT_EQ(default_outdir().toStdString(), no_file_values().outdir.toStdString());
}

// File content (nullopt: no file) → the values the form starts with.
struct ReadCase {
    const char* name;
    // An empty string means a file of zero bytes, which is a different case from nullopt, where
    // nothing is written.
    std::optional<std::string> bytes;
    // A plain function pointer: the lambdas in the table convert to it as long as they capture
    // nothing.
    void (*expect)(SettingsValues&);  // turns the no-file values into the expected ones
};

void watermark_on_preview_off(SettingsValues& v)
{
    v.watermark = true;
    v.auto_preview = false;
}

// An empty lambda says that the form must start as if there were no file. Several of the broken
// files carry a count of 4, which would show if they were read in part; 1 is expected, so one bad
// byte or a missing brace refuses the file whole. A member of the wrong type is milder: it alone
// counts as missing, and the others are still read, as url_input beside a null preview_geometry
// shows.
const ReadCase READ_CASES[] = {
    {"no file", std::nullopt, [](SettingsValues&) {}},
    {"empty file", "", [](SettingsValues&) {}},
    {"empty object", "{}", [](SettingsValues&) {}},
    {"only some keys", "{\"count\": 3, \"url_input\": \"https://a.cn/1.png\",\r\n \"watermark\": true}",
     [](SettingsValues& v) {
         // Keys that the file leaves out keep their no-file values; the line break between members
         // is plain white space.
         v.count = 3;
         v.url_input = "https://a.cn/1.png";
         v.watermark = true;
     }},
    {"unknown keys ignored", R"({"url_input": "x", "extra": {"a": [1, 2]}, "api_key": "secret"})",
     [](SettingsValues& v) { v.url_input = "x"; }},
    {"byte-order mark", "\xEF\xBB\xBF{\"url_input\": \"x\", \"count\": 4}", [](SettingsValues&) {}},
    {"invalid byte", "{\"url_input\": \"a\xFF\", \"count\": 4}", [](SettingsValues&) {}},
    {"overlong form", "{\"url_input\": \"\xC0\xAF\", \"count\": 4}", [](SettingsValues&) {}},
    {"encoded surrogate", "{\"url_input\": \"\xED\xA0\x80\", \"count\": 4}", [](SettingsValues&) {}},
    {"truncated in a member", "{\n  \"url_input\": \"x\",\n  \"count\": 4,\n  \"prompt_txt\": \"ab",
     [](SettingsValues&) {}},
    {"truncated after a comma", "{\n  \"url_input\": \"x\",\n  \"count\": 4,", [](SettingsValues&) {}},
    {"truncated in a character", "{\"count\": 4, \"url_input\": \"\xE4\xB8", [](SettingsValues&) {}},
    {"not JSON", "url_input = https://a.cn/1.png", [](SettingsValues&) {}},
    {"trailing text", "{\"count\": 4} x", [](SettingsValues&) {}},
    {"top level array", "[{\"count\": 4}]", [](SettingsValues&) {}},
    {"top level string", "\"count\"", [](SettingsValues&) {}},
    {"custom template, empty neg", R"({"neg": "", "neg_template": "自定义（不覆盖）"})",
     [](SettingsValues& v) {
         // The custom template brings no text of its own, so an empty neg stays empty under it.
         v.neg = "";
         v.neg_template = u8(CUSTOM_NAME);
     }},
    {"custom template, no neg", R"({"neg_template": "自定义（不覆盖）"})",
     [](SettingsValues& v) {
         // A missing neg is treated like an empty one.
         v.neg = "";
         v.neg_template = u8(CUSTOM_NAME);
     }},
    {"template with a trailing blank", R"({"neg": "", "neg_template": "商品图 "})", [](SettingsValues&) {}},
    {"template with ASCII parentheses", R"json({"neg_template": "通用(推荐)"})json", [](SettingsValues&) {}},
    {"other template, empty neg", R"({"neg": "", "neg_template": "商品图"})",
     [](SettingsValues& v) {
         // Under a known template other than the custom one, an empty neg is filled with that
         // template's text. The name has to match exactly: the same name with a trailing blank,
         // two cases up, falls back to the general template and its text.
         v.neg = u8(GOODS_TEXT);
         v.neg_template = u8("商品图");
     }},
    {"neg kept whatever the template", R"({"neg": " 不要猫 ", "neg_template": "自定义（不覆盖）"})",
     [](SettingsValues& v) {
         // Text in neg wins over the template, and the blanks around it are not trimmed.
         v.neg = u8(" 不要猫 ");
         v.neg_template = u8(CUSTOM_NAME);
     }},
    {"neg kept with an unknown template", R"({"neg": "no cats", "neg_template": "nope"})",
     [](SettingsValues& v) { v.neg = "no cats"; }},
    {"empty texts stay empty",
     R"({"prompt_default": "", "preview_geometry": "", "outdir": "", "url_input": "", "mask_url": ""})",
     [](SettingsValues& v) {
         // url_input and mask_url are empty in the no-file values already, so three lines are
         // enough. A key that holds an empty text differs from a missing key, which would bring
         // the default back.
         v.prompt_default = "";
         v.preview_geometry = "";
         v.outdir = "";
     }},
    {"leading U+FEFF inside a value kept", R"({"url_input": "\ufeffx"})",
     [](SettingsValues& v) { v.url_input = QString(QChar(0xFEFF)) + "x"; }},
    {"multi-line prompt", R"({"prompt_default": "第一行\n第二行\r\n\t第三行"})",
     [](SettingsValues& v) { v.prompt_default = u8("第一行\n第二行\r\n\t第三行"); }},
    {"count 2.9", R"({"count": 2.9})", [](SettingsValues& v) { v.count = 2; }},
    {"count -2.9", R"({"count": -2.9})", [](SettingsValues& v) { v.count = -2; }},
    {"count 0 kept", R"({"count": 0})", [](SettingsValues& v) { v.count = 0; }},
    {"count huge real", R"({"count": 1e300})", [](SettingsValues& v) { v.count = LARGEST_COUNT; }},
    {"count 2^63 as a real", R"({"count": 9223372036854775808.0})", [](SettingsValues& v) { v.count = LARGEST_COUNT; }},
    {"count hugely negative", R"({"count": -1e300})", [](SettingsValues& v) { v.count = SMALLEST_COUNT; }},
    {"count above int64", R"({"count": 18446744073709551615})", [](SettingsValues& v) { v.count = LARGEST_COUNT; }},
    {"strength integer 1", R"({"strength": 1})", [](SettingsValues& v) { v.strength = 1.0; }},
    {"strength integer 0", R"({"strength": 0})", [](SettingsValues& v) { v.strength = 0.0; }},
    {"strength out of range kept", R"({"strength": 1.5})", [](SettingsValues& v) { v.strength = 1.5; }},
    {"overflowing literal refused with the file", R"({"url_input": "x", "strength": 1e999})", [](SettingsValues&) {}},
    // Each case puts an "on" value into watermark (default off) and an "off" value into auto_preview
    // (default on), so both readings show.
    {"truth from booleans", R"({"watermark": true, "auto_preview": false})", watermark_on_preview_off},
    {"truth from integers", R"({"watermark": 2, "auto_preview": 0})", watermark_on_preview_off},
    {"truth from reals", R"({"watermark": -0.5, "auto_preview": -0.0})", watermark_on_preview_off},
    {"truth from strings", R"({"watermark": "no", "auto_preview": ""})", watermark_on_preview_off},
    {"truth from null and a huge integer", R"({"watermark": 18446744073709551615, "auto_preview": null})",
     watermark_on_preview_off},
    {"truth from containers", R"({"watermark": [1], "auto_preview": []})", [](SettingsValues&) {}},
    {"truth from objects", R"({"watermark": {"a": 1}, "auto_preview": {}})", [](SettingsValues&) {}},
    {"geometry from numbers", R"({"preview_geometry": 12})", [](SettingsValues& v) { v.preview_geometry = "12"; }},
    {"geometry from a real", R"({"preview_geometry": 2.0})", [](SettingsValues& v) { v.preview_geometry = "2.0"; }},
    {"geometry from other types", R"({"preview_geometry": null, "url_input": "x"})",
     [](SettingsValues& v) { v.url_input = "x"; }},
    {"geometry from a boolean", R"({"preview_geometry": true})", [](SettingsValues&) {}},
    {"naming by input on", R"({"name_by_input": true})", [](SettingsValues& v) { v.name_by_input = true; }},
    {"naming by input from a string", R"({"name_by_input": "yes"})",
     [](SettingsValues& v) { v.name_by_input = true; }},
    {"wrong types count as missing",
     R"({"url_input": 5, "prompt_txt": null, "mask_url": ["m"], "prompt_default": {"a": 1}, "neg": 0,
         "neg_template": ["商品图"], "strength": "0.5", "count": "3", "outdir": false})",
     [](SettingsValues&) {}},
    {"booleans are not numbers", R"({"strength": true, "count": true})", [](SettingsValues&) {}},
    {"null strength and count", R"({"strength": null, "count": null})", [](SettingsValues&) {}},
    // The batch options: integers as the count reads them (not held in range here), the switch by
    // its truth value; every file written before them reads as one at a time, no retry, no skip.
    {"batch options", R"({"concurrency": 8, "retries": 3, "skip_done": true})",
     [](SettingsValues& v) {
         v.concurrency = 8;
         v.retries = 3;
         v.skip_done = true;
     }},
    {"batch options from reals and truths", R"({"concurrency": 4.9, "retries": -1.5, "skip_done": "yes"})",
     [](SettingsValues& v) {
         // Reals lose their fraction towards zero: 4.9 gives 4, and -1.5 gives -1, not -2.
         v.concurrency = 4;
         v.retries = -1;
         v.skip_done = true;
     }},
    {"batch options out of range kept", R"({"concurrency": 100, "retries": 9, "skip_done": 0})",
     [](SettingsValues& v) {
         // skip_done needs no line here, because the 0 in the file reads as false, its starting
         // value.
         v.concurrency = 100;
         v.retries = 9;
     }},
    {"batch options of other types count as missing",
     R"({"concurrency": "8", "retries": true, "skip_done": [true]})", [](SettingsValues&) {}},
    {"batch options null", R"({"concurrency": null, "retries": null, "skip_done": null})", [](SettingsValues&) {}},
};

// GoogleTest finds this through the namespace of ReadCase and prints the name of a failing case;
// without it the message would show the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Carries the parameter and nothing else. The plain TEST with the same suite name further down
// does not use it; the cases here run as Cases/SettingsRead, so the two do not clash.
class SettingsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, GivesInitialValues)
{
    const ReadCase& c = GetParam();
    const QString path = test::make_temp_dir("settings") + "/settings_ui_opt.json";
    // Without bytes the folder exists but the file does not.
    if (c.bytes)
        test::write_file(path, *c.bytes);
    SettingsValues expected = no_file_values();
    c.expect(expected);
    const SettingsRecord record = load_settings(path);
    // Holds for refused files and for a top-level array or string too, so initial_values gets an
    // object to look keys up in, whatever was on disk.
    EXPECT_TRUE(record.is_object());
    expect_values(initial_values(record), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRead, ::testing::ValuesIn(READ_CASES),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             // Test names may hold letters, digits and underscores, and have to be
                             // unique within the suite. Other characters turn into _, so "count
                             // 2.9" becomes count_2_9 and "count -2.9" becomes count__2_9; two
                             // names that differ just in which punctuation they use would collide.
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(SettingsRead, FolderOrUnreadablePathGivesEmptyRecord)
{
    const QString dir = test::make_temp_dir("settings");
    // A path that is a folder, and one whose folder is missing, both read like a missing file: an
    // empty record and no exception.
    EXPECT_EQ(load_settings(dir), SettingsRecord::object());
    EXPECT_EQ(load_settings(dir + "/missing/settings_ui_opt.json"), SettingsRecord::object());
    EXPECT_FALSE(QFileInfo::exists(dir + "/missing")) << "reading creates nothing";
}

SettingsValues sample_values()
{
    // Covers what the writer has to escape or leave alone: backslashes, quotes, line breaks, a
    // tab, control characters and Chinese text. The switches and numbers that are set differ from
    // the no-file values, so a field lost on the way shows up in a comparison.
    SettingsValues v;
    v.url_input = u8("https://例子.cn/图1.png，https://b.cn/2.png");
    v.prompt_txt = u8("D:\\提示词\\list.txt");
    v.mask_url = "";
    v.prompt_default = u8("写实风\n背景换成\"海边\"\r\n\t保持产品");
    v.neg = u8("模糊\x01, 噪点\x1f\b\f");
    v.neg_template = u8(CUSTOM_NAME);
    v.strength = 1.0;
    v.watermark = true;
    v.outdir = u8("/tmp/输出");
    v.count = 12;
    v.auto_preview = false;
    v.preview_geometry = "800x600+-5+20";
    v.concurrency = 8;
    v.retries = 3;
    v.skip_done = true;
    v.window_geometry = "1000x740+183+0";
    return v;
}

TEST(SettingsWrite, GoldenBytes)
{
    // The order of the keys, the indent of two blanks and the missing line break after the last
    // brace are all fixed here. Chinese text is written as it is, control characters without a
    // short form become four-digit escapes, and strength keeps its .0 so that it stays a real.
    const std::string expected = "{" + EOL +                                                                 //
                                 "  \"url_input\": \"https://例子.cn/图1.png，https://b.cn/2.png\"," + EOL + //
                                 "  \"prompt_txt\": \"D:\\\\提示词\\\\list.txt\"," + EOL +                   //
                                 "  \"mask_url\": \"\"," + EOL +                                             //
                                 "  \"prompt_default\": \"写实风\\n背景换成\\\"海边\\\"\\r\\n\\t保持产品\"," + EOL +
                                 "  \"neg\": \"模糊\\u0001, 噪点\\u001f\\b\\f\"," + EOL + //
                                 "  \"neg_template\": \"自定义（不覆盖）\"," + EOL +      //
                                 "  \"strength\": 1.0," + EOL +                           //
                                 "  \"watermark\": true," + EOL +                         //
                                 "  \"outdir\": \"/tmp/输出\"," + EOL +                   //
                                 "  \"count\": 12," + EOL +                               //
                                 "  \"auto_preview\": false," + EOL +                     //
                                 "  \"preview_geometry\": \"800x600+-5+20\"," + EOL +     //
                                 "  \"concurrency\": 8," + EOL +                         //
                                 "  \"retries\": 3," + EOL +                             //
                                 "  \"skip_done\": true," + EOL +                        //
                                 "  \"name_by_input\": false," + EOL +                  //
                                 "  \"window_geometry\": \"1000x740+183+0\"" + EOL +      //
                                 "}";
    EXPECT_EQ(format_settings(make_settings_record(sample_values())), expected);
}

TEST(SettingsWrite, RealsAndEmptyRecord)
{
    SettingsValues v = sample_values();
    // 0.6 has no exact binary form; the short digits that read back to the same value are
    // expected, not 0.59999999999999998.
    v.strength = 0.6;
    v.count = -3;
    const std::string text = format_settings(make_settings_record(v));
    EXPECT_NE(text.find("\"strength\": 0.6," + EOL), std::string::npos) << text;
    EXPECT_NE(text.find("\"count\": -3," + EOL), std::string::npos) << text;
    v.strength = 0.0;
    EXPECT_NE(format_settings(make_settings_record(v)).find("\"strength\": 0.0,"), std::string::npos);
    // A record with no members stays on one line, without EOL.
    EXPECT_EQ(format_settings(SettingsRecord::object()), "{}");
}

TEST(SettingsWrite, NestedValuesKeepTheLayout)
{
    // Each level indents by two more blanks and each array element gets its own line, while empty
    // arrays and objects stay closed up as [] and {}.
    const SettingsRecord record = SettingsRecord::parse(R"({"a": [1, {"b": [], "c": null}], "d": {}})");
    const std::string expected = "{" + EOL + "  \"a\": [" + EOL + "    1," + EOL + "    {" + EOL + "      \"b\": []," +
                                 EOL + "      \"c\": null" + EOL + "    }" + EOL + "  ]," + EOL + "  \"d\": {}" + EOL +
                                 "}";
    EXPECT_EQ(format_settings(record), expected);
}

TEST(SettingsWrite, SavingTwiceGivesIdenticalBytesAndNoLeftovers)
{
    const QString dir = test::make_temp_dir("settings");
    // None of the folders below dir exist yet, so saving has to create them.
    const QString path = dir + "/AppData/Roaming/Quillmere/settings_ui_opt.json";
    const SettingsRecord record = make_settings_record(sample_values());
    save_settings(record, path);
    const std::string first = test::read_file(path);
    EXPECT_EQ(first, format_settings(record));
    save_settings(record, path);
    EXPECT_EQ(test::read_file(path), first);
    // Hidden entries are listed as well, so a temporary file left behind under a dotted name would
    // show.
    const QStringList entries =
        QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(entries, QStringList{"settings_ui_opt.json"});
}

TEST(SettingsWrite, WhatIsWrittenReadsBack)
{
    SettingsValues tricky = sample_values();
    tricky.strength = 0.1 + 0.2;  // needs all 17 digits to come back exactly
    // 2^63 - 1 has no exact double, so it comes back right only if the count stays an integer all
    // the way through writing and reading.
    tricky.count = LARGEST_COUNT;
    tricky.neg = "";
    tricky.neg_template = u8("干净背景");
    tricky.preview_geometry = "";
    SettingsValues plain = no_file_values();
    plain.strength = 0.35;
    plain.watermark = true;

    const QString dir = test::make_temp_dir("settings");
    // Both go to the same path, so the second save also replaces a file that is already there.
    for (const SettingsValues& values : {sample_values(), plain}) {
        save_settings(make_settings_record(values), dir + "/settings_ui_opt.json");
        expect_values(initial_values(load_settings(dir + "/settings_ui_opt.json")), values);
    }
    // An empty neg comes back as the chosen template's text, as on every start.
    save_settings(make_settings_record(tricky), dir + "/settings_ui_opt.json");
    // The other fields come back as saved, the empty preview_geometry included; neg is the one
    // that changes.
    SettingsValues expected = tricky;
    expected.neg = u8("杂乱背景, 多余物体, 阴影杂乱, 地面污渍, 水印, 文字, 模糊, 低清晰度, "
                      "cluttered background, extra objects, watermark, text, blurry");
    expect_values(initial_values(load_settings(dir + "/settings_ui_opt.json")), expected);
}

TEST(SettingsWrite, ReplacesAHandEditedFileWhole)
{
    const QString path = test::make_temp_dir("settings") + "/settings_ui_opt.json";
    // Longer than the new content, so old bytes would remain if the file were overwritten in place
    // without being cut. The extra key must not be carried over either.
    test::write_file(path, std::string(5000, ' ') + R"({"url_input": "old", "extra": 1})");
    const SettingsRecord record = make_settings_record(no_file_values());
    save_settings(record, path);
    EXPECT_EQ(test::read_file(path), format_settings(record));
}

TEST(SettingsWrite, FailuresReachTheCaller)
{
    const QString dir = test::make_temp_dir("settings");
    test::write_file(dir + "/plain_file", "x");
    const SettingsRecord record = make_settings_record(no_file_values());
    struct Case {
        const char* name;
        QString path;
    };
    // In the first two, plain_file stands where a folder would have to be; in the third, the
    // target itself is an existing folder, which a file cannot replace.
    const Case cases[] = {
        {"folder below a file", dir + "/plain_file/sub/settings_ui_opt.json"},
        {"file where a folder must be", dir + "/plain_file/settings_ui_opt.json"},
        {"target is a folder", dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            save_settings(record, c.path);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            const QString text = QString::fromUtf8(e.what());
            EXPECT_FALSE(text.isEmpty());
            // fromUtf8 puts U+FFFD in place of bytes that are not UTF-8, so its absence shows that
            // the message was valid UTF-8.
            EXPECT_FALSE(text.contains(QChar::ReplacementCharacter)) << e.what();
        }
    }
    // The file in the way has to survive the failed saves.
    EXPECT_EQ(test::read_file(dir + "/plain_file"), "x");
}

constexpr qint64 LIMIT = 64 * 1024 * 1024;

// Values whose written form has exactly `size` bytes, the default prompt making up the rest.
SettingsValues values_written_as(qint64 size)
{
    SettingsValues v = no_file_values();
    v.prompt_default.clear();
    // Measures the form with an empty prompt and fills up the rest. A p takes one byte and needs
    // no escape, so each one adds exactly one byte: if the empty form took 600 bytes, say, a size
    // of 5000000 would need 4999400 of them. size must not be below the length of the empty form.
    const qint64 rest = size - static_cast<qint64>(format_settings(make_settings_record(v)).size());
    v.prompt_default = QString(static_cast<qsizetype>(rest), u'p');
    return v;
}

// One limit both ways: whatever a save writes, the next start reads back; a save beyond it fails
// before anything on disk changes.
TEST(SettingsSizeLimit, WhatIsSavedReadsBackAndMoreIsRefusedUnwritten)
{
    const QString dir = test::make_temp_dir("settings");
    const QString path = dir + "/settings_ui_opt.json";
    // Its folder does not exist, so a save that made folders before checking the size would leave
    // one behind for the listing below.
    const QString fresh = dir + "/new/settings_ui_opt.json";
    struct Case {
        const char* name;
        qint64 size;
        bool saved;
    };
    const Case cases[] = {
        {"a default prompt of 5 MB", 5 * 1000 * 1000, true},
        {"exactly 64 MiB", LIMIT, true},
        {"one byte more", LIMIT + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = R"({"count": 9})";
        // Written anew for each case, so a refusal is checked against known bytes and not against
        // the large file of the case before.
        test::write_file(path, before);
        const SettingsValues values = values_written_as(c.size);
        const SettingsRecord record = make_settings_record(values);
        if (c.saved) {
            save_settings(record, path);
            // Confirms that values_written_as hit the size, and with it that the limit is tried at
            // the exact byte.
            EXPECT_EQ(static_cast<qint64>(QFileInfo(path).size()), c.size);
            expect_values(initial_values(load_settings(path)), values);
            continue;
        }
        for (const QString& target : {path, fresh}) {
            try {
                save_settings(record, target);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                // The wording is checked whole, with the path in the platform's own separators.
                EXPECT_EQ(QString::fromUtf8(e.what()),
                          QStringLiteral("无法写入文件：%1（内容超过 64 MiB）").arg(QDir::toNativeSeparators(target)));
            }
        }
        EXPECT_EQ(test::read_file(path), before);
        EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"settings_ui_opt.json"})
            << "no temporary file and no folder are left";
    }
}

// What no save writes reads as no settings, promptly and without holding up the start: a file
// over the limit, brackets nested deeper than any record, a pipe, a device.
TEST(SettingsSizeLimit, ReaderRefusesWhatNoSaveWrites)
{
    const QString dir = test::make_temp_dir("settings");
    const auto padded = [](qint64 size) {
        // The size asked for includes this text, so padded(LIMIT + 1) is over the limit by a
        // single byte.
        std::string text = R"({"count": 7, "url_input": "kept"})";
        text.resize(static_cast<std::size_t>(size), ' ');  // trailing blanks are valid JSON
        return text;
    };
    const auto nested = [](int depth) {
        // The outer object is the first level, so depth - 1 arrays follow: nested(64) holds 63 of
        // them and is still read, nested(65) holds 64 and is refused.
        return R"({"count": 7, "url_input": "kept", "x": )" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    struct Case {
        const char* name;
        // Called when its case has its turn, so a file is made right before it is read.
        std::function<QString()> make;  // the path; empty: not available here
        bool read;                      // the stored values come through
    };
    const auto file_with = [&](const char* name, const std::string& bytes) {
        test::write_file(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    const Case cases[] = {
        {"exactly 64 MiB", [&] { return file_with("a", padded(LIMIT)); }, true},
        {"one byte more", [&] { return file_with("b", padded(LIMIT + 1)); }, false},
        {"sparse, twice the limit",
         [&] {
             // Gives the file a length of 128 MiB without that many bytes being built in memory
             // first.
             test::write_sparse_file(dir + "/c", 2 * LIMIT);
             return dir + "/c";
         },
         false},
        {"nested 64 deep", [&] { return file_with("d", nested(64)); }, true},
        {"nested 65 deep", [&] { return file_with("e", nested(65)); }, false},
        {"brackets in strings do not nest",
         [&] {
             // A hundred brackets would break the depth limit if they counted. The escaped quote
             // after them does not end the string, so the brace behind it is text as well.
             return file_with("f", R"({"count": 7, "url_input": "kept", "x": ")" + std::string(100, '[') + R"(\"{"})");
         },
         true},
        {"60 MB of brackets, under the size limit", [&] { return file_with("g", std::string(60000000, '[')); }, false},
        {"FIFO without a writer", [&] { return test::make_fifo(dir + "/h") ? dir + "/h" : QString(); }, false},
        {"endless device", [] { return test::endless_device(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.make();
        // A case whose FIFO or device cannot be had here is passed over without a failure.
        if (path.isEmpty())
            continue;
        // Times loading and initial_values together. It judges after the fact: a load that blocked
        // for good on the FIFO would hang the test rather than reach the check.
        QElapsedTimer clock;
        clock.start();
        const SettingsValues values = initial_values(load_settings(path));
        // Files that are accepted are parsed in full, up to 64 MiB of them, and have no time bound
        // here.
        if (!c.read) {
            EXPECT_LT(clock.elapsed(), 3000) << "refused only after a long time";
        }
        // 7 and the kept text come from the file; 1 and the empty text are the no-file values, so
        // a refused file may not let either member through.
        EXPECT_EQ(values.count, c.read ? 7 : 1);
        EXPECT_EQ(values.url_input, c.read ? QStringLiteral("kept") : QString());
    }
}

TEST(SettingsWrite, EnsureDirsCreatesTheChainAndAcceptsExistingFolders)
{
    const QString dir = test::make_temp_dir("settings");
    const QString file = dir + "/a/b/c/settings_ui_opt.json";
    // Takes the path of the file but makes just the folders above it; the last name is not
    // created.
    ensure_dirs(file);
    EXPECT_TRUE(QFileInfo(dir + "/a/b/c").isDir());
    EXPECT_FALSE(QFileInfo::exists(file));
    // The second call finds the whole chain in place and must not treat that as an error.
    EXPECT_NO_THROW(ensure_dirs(file));
}

}  // namespace
}  // namespace vellumia
