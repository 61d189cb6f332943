// The download step's command texts, the choice of command per list line, and the
// sed and echo steps run for real on a list file in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "paths.h"
#include "transfer/curl.h"

namespace {

const std::string k_prefix = "printf '%s\\n' \"$CRATEFERRY_CURL_USER\" | ";

struct CommandCase {
    const char* behaviour;
    std::string command;
    std::string expected;
};

class CommandTexts : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTexts, AreExact) {
    EXPECT_EQ(GetParam().command, GetParam().expected);
}

// Each row's behaviour names its test and stands for the row in test output.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.behaviour;
}
void PrintTo(const CommandCase& row, std::ostream* out) { *out << row.behaviour; }

INSTANTIATE_TEST_SUITE_P(
    PlainValues, CommandTexts,
    testing::Values(
        CommandCase{"ListingWithoutCredentials", download_listing_command("ftp://host/in/", "", 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 --list-only ftp://host/in/ > /var/crateFerry/list "
                    "2>/var/crateFerry/curl_error"},
        CommandCase{"ListingWithCredentials", download_listing_command("ftp://host/in/", k_prefix, 300),
                    "printf '%s\\n' \"$CRATEFERRY_CURL_USER\" | curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 --list-only ftp://host/in/ > "
                    "/var/crateFerry/list 2>/var/crateFerry/curl_error"},
        CommandCase{"SedPutsTheUrlInFront", download_prefix_command("ftp://host/in/", paths::download_list),
                    "sed -i -e 's#^#ftp://host/in/#' /var/crateFerry/list"},
        CommandCase{"EchoWritesTheSingleUrl", download_single_command("ftp://host/in/file.txt", paths::download_list),
                    "echo \"ftp://host/in/file.txt\" > /var/crateFerry/list"},
        CommandCase{"DownloadWithoutCredentials",
                    download_command("", "ftp://host/in/file.txt", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/file.txt 2>/var/crateFerry/curl_error"},
        CommandCase{"DownloadWithCredentials",
                    download_command(k_prefix, "ftp://host/in/file.txt", 7, 300),
                    "printf '%s\\n' \"$CRATEFERRY_CURL_USER\" | curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/file.txt 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedPlainNameIsFetchedAsListed",
                    download_line_command(k_prefix, "ftp://host/in/", "ftp://host/in/file-1.txt", 7, 300),
                    "printf '%s\\n' \"$CRATEFERRY_CURL_USER\" | curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/file-1.txt 2>/var/crateFerry/curl_error"}),
    case_name<CommandCase>);

INSTANTIATE_TEST_SUITE_P(
    HostileValues, CommandTexts,
    testing::Values(
        CommandCase{"ListingUrlWithBlankIsQuoted", download_listing_command("ftp://host/a b/", "", 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 --list-only 'ftp://host/a b/' > /var/crateFerry/list "
                    "2>/var/crateFerry/curl_error"},
        CommandCase{"ListingUrlWithBracketsTurnsGlobbingOff",
                    download_listing_command("ftp://host/[in]/", "", 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 --list-only -g 'ftp://host/[in]/' > /var/crateFerry/list "
                    "2>/var/crateFerry/curl_error"},
        CommandCase{"SedUrlWithDelimiterAmpersandBackslashAndQuote",
                    download_prefix_command("ftp://host/a#b&c\\d'e/", paths::download_list),
                    "sed -i -e 's#^#ftp://host/a\\#b\\&c\\\\d'\\''e/#' /var/crateFerry/list"},
        CommandCase{"SingleUrlWithDollarIsPrintedNotEchoed",
                    download_single_command("ftp://host/$(reboot)", paths::download_list),
                    "printf '%s\\n' 'ftp://host/$(reboot)' > /var/crateFerry/list"},
        CommandCase{"SingleUrlWithBackslashIsPrintedNotEchoed",
                    download_single_command("ftp://host/a\\c", paths::download_list),
                    "printf '%s\\n' 'ftp://host/a\\c' > /var/crateFerry/list"},
        CommandCase{"SingleUrlLikeAnEchoOptionIsPrinted", download_single_command("-n", paths::download_list),
                    "printf '%s\\n' -n > /var/crateFerry/list"},
        CommandCase{"ListedCommandSubstitutionIsEncoded",
                    download_line_command("", "ftp://host/in/", "ftp://host/in/$(reboot)", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/%24%28reboot%29 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedSemicolonIsEncoded",
                    download_line_command("", "ftp://host/in/", "ftp://host/in/a;b", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/a%3Bb 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedPercentIsEncodedSoCurlDoesNotDecodeIt",
                    download_line_command("", "ftp://host/in/", "ftp://host/in/%41", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/%2541 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedBackslashIsNotCutByCurl",
                    download_line_command("", "ftp://host/in/", "ftp://host/in/a\\b", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/a%5Cb 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedGlobCharactersNeedNoGlobbingOff",
                    download_line_command("", "ftp://host/in/", "ftp://host/in/{a,b}[1]", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/%7Ba%2Cb%7D%5B1%5D 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedNameLikeAnOptionIsEncoded",
                    download_line_command("", "ftp://host/in/", "ftp://host/in/-a b", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/-a%20b 2>/var/crateFerry/curl_error"},
        CommandCase{"ListedNameUnderAGlobbingFolderUrlKeepsGlobbingOff",
                    download_line_command("", "ftp://host/[in]/", "ftp://host/[in]/a b", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 -g 'ftp://host/[in]/a%20b' 2>/var/crateFerry/curl_error"},
        CommandCase{"SingleFileIsFetchedAsWritten",
                    download_line_command("", "", "ftp://host/in/a%20b", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 ftp://host/in/a%20b 2>/var/crateFerry/curl_error"},
        CommandCase{"SingleFileUrlWithABlankIsFetchedEncoded",
                    download_line_command("", "", "ftp://host/in/sp ace.dl?x=1", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 'ftp://host/in/sp%20ace.dl?x=1' 2>/var/crateFerry/curl_error"},
        CommandCase{"SinglePlainFileKeepsItsUrl",
                    download_line_command("", "", "http://host/in/file.txt", 7, 300),
                    "curl -K - -fSs --connect-timeout 300 -Y 1 -y 300 -o /proc/self/fd/7 http://host/in/file.txt 2>/var/crateFerry/curl_error"}),
    case_name<CommandCase>);

struct RefusedLine {
    const char* behaviour;
    std::string line;
    const char* folder_url = "ftp://host/in/";  // empty: the URL of one file
};

void PrintTo(const RefusedLine& row, std::ostream* out) { *out << row.behaviour; }

class RefusedLines : public testing::TestWithParam<RefusedLine> {};

TEST_P(RefusedLines, GiveNoCommand) {
    EXPECT_EQ(download_line_command("", GetParam().folder_url, GetParam().line, 7, 300), "");
}

INSTANTIATE_TEST_SUITE_P(
    NamesOutsideTheFolder, RefusedLines,
    testing::Values(RefusedLine{"ParentFolder", "ftp://host/in/.."},
                    RefusedLine{"SameFolder", "ftp://host/in/."},
                    RefusedLine{"RelativePathUpwards", "ftp://host/in/../escape"},
                    RefusedLine{"AbsolutePath", "ftp://host/in//etc/passwd"},
                    RefusedLine{"Subfolder", "ftp://host/in/sub/x"},
                    RefusedLine{"EmptyName", "ftp://host/in/"},
                    RefusedLine{"LineWithoutTheFolderUrl", "ftp://other/x"},
                    RefusedLine{"NulInsideTheName", std::string("ftp://host/in/a\0b", 17)},
                    RefusedLine{"SingleFileDecodingToParentFolder", "ftp://host/in/%2E%2E", ""},
                    RefusedLine{"SingleFileDecodingToASlash", "ftp://host/in/a%2Fb", ""},
                    RefusedLine{"SingleFileWithoutAName", "ftp://host?x=/a", ""}),
    case_name<RefusedLine>);

struct EncodeCase {
    const char* behaviour;
    std::string text;
    std::string encoded;
    bool literal;
};

void PrintTo(const EncodeCase& row, std::ostream* out) { *out << row.behaviour; }

class NameEncoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(NameEncoding, PercentEncodesAllButUnreserved) {
    EXPECT_EQ(percent_encode(GetParam().text), GetParam().encoded);
}

TEST_P(NameEncoding, TellsWhetherCurlReadsTheNameLiterally) {
    EXPECT_EQ(is_literal_url_name(GetParam().text), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameEncoding,
    testing::Values(EncodeCase{"LettersDigitsDotsAndDashes", "File-1.tar_gz", "File-1.tar_gz", true},
                    EncodeCase{"TildeStaysButIsNotTakenLiterally", "a~", "a~", false},
                    EncodeCase{"PlusEqualsAtColonComma", "a+b=c@d:e,f", "a%2Bb%3Dc%40d%3Ae%2Cf", true},
                    EncodeCase{"Blank", "a b", "a%20b", false},
                    EncodeCase{"Percent", "%41", "%2541", false},
                    EncodeCase{"HashAndQuestionMark", "a#b?c", "a%23b%3Fc", false},
                    EncodeCase{"Backslash", "a\\b", "a%5Cb", false},
                    EncodeCase{"Quotes", "'\"`", "%27%22%60", false},
                    EncodeCase{"ShellSyntax", "$(x);|&", "%24%28x%29%3B%7C%26", false},
                    EncodeCase{"GlobCharacters", "*?[]{}", "%2A%3F%5B%5D%7B%7D", false},
                    EncodeCase{"NonAsciiBytes", "\xc3\xa4\xe9", "%C3%A4%E9", false},
                    EncodeCase{"ControlCharacters", "a\tb\r", "a%09b%0D", false},
                    EncodeCase{"Slash", "a/b", "a%2Fb", false}),
    case_name<EncodeCase>);

TEST(RemoteFileName, DotsAndSlashesAreNoFileOfTheFolder) {
    EXPECT_FALSE(is_file_name("."));
    EXPECT_FALSE(is_file_name(".."));
    EXPECT_FALSE(is_file_name("a/b"));
    EXPECT_TRUE(is_file_name("..."));
    EXPECT_TRUE(is_file_name(".hidden"));
    EXPECT_TRUE(is_file_name(""));
}

// A fresh folder per test, removed with its files afterwards.
class ListFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/download_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        list_ = folder_ + "/list";
    }
    void TearDown() override {
        (void)unlink(list_.c_str());
        (void)rmdir(folder_.c_str());
    }
    void write_list(const std::string& content) {
        std::ofstream(list_, std::ios::binary) << content;
    }
    std::string read_list() {
        std::ifstream in(list_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string folder_;
    std::string list_;
};

const std::vector<std::string> k_hostile_urls = {
    "ftp://host/in/",
    "ftp://host/a#b/",
    "ftp://host/a&b/",
    "ftp://host/a\\b/",
    "ftp://host/a'b/",
    "ftp://host/a b/",
    "ftp://host/\\1\\n/",
    "ftp://host/$(x)`y`\"/",
    "ftp://u:p%40@host/\xc3\xa4\xe9/",
};

const std::vector<std::string> k_hostile_names = {
    "plain.txt", "$(touch PWNED)", "a;b", "", "x y", "\\", "&", "#", "%41", "-d", "\xe9", "\xc3\xa4",
};

TEST_F(ListFile, SedPutsEveryHostileUrlInFrontOfEveryNameByteForByte) {
    std::string listing;
    for (const std::string& name : k_hostile_names) listing += name + "\n";
    for (const std::string& url : k_hostile_urls) {
        write_list(listing);
        ASSERT_EQ(run_shell(download_prefix_command(url.c_str(), list_.c_str())), 0) << url;
        std::string expected;
        for (const std::string& name : k_hostile_names) expected += url + name + "\n";
        EXPECT_EQ(read_list(), expected) << url;
    }
}

TEST_F(ListFile, SedPrefixesALastLineWithoutLineFeed) {
    write_list("a\nb");
    ASSERT_EQ(run_shell(download_prefix_command("ftp://h/&/", list_.c_str())), 0);
    EXPECT_EQ(read_list(), "ftp://h/&/a\nftp://h/&/b");
}

TEST_F(ListFile, SingleFileStepWritesEveryHostileUrlAsItIs) {
    std::vector<std::string> urls = k_hostile_urls;
    urls.insert(urls.end(), {"ftp://host/a\\cb", "-n", "-e", "ftp://host/%s%n", "ftp://host/x\\\\y"});
    for (const std::string& url : urls) {
        ASSERT_EQ(run_shell(download_single_command(url.c_str(), list_.c_str())), 0) << url;
        EXPECT_EQ(read_list(), url + "\n") << url;
    }
}

}  // namespace
