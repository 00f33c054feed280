#include "tools/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/CommandDocs.h"

namespace vemo {
namespace tools {
namespace {

// A command line's targets, and the options bound to them in an order that
// the parse must not depend on.
struct Targets {
  bool json = false;
  bool quiet = false;
  std::string out;
  std::vector<std::string> keys;
};

std::vector<CommandOption> Options(Targets* t) {
  CommandOption key = {"key", 'k', "FILE", "a key file", AddText(&t->keys)};
  key.repeatable = true;
  return {
      {"quiet", 'q', nullptr, "no progress line", SetFlag(&t->quiet)},
      key,
      {"output", 'o', "OUT", "the file to write", SetText(&t->out)},
      {"json", 0, nullptr, "one JSON object", SetFlag(&t->json)},
      {"even", 0, "N", "an even number",
       [](const std::string& value, std::string* error) {
         if (value.empty() || (value.back() - '0') % 2 != 0) {
           *error = "--even wants an even number, not '" + value + "'";
           return false;
         }
         return true;
       }},
  };
}

TEST(ParseCommandLineTest, OptionsReachTheirTargetsByName) {
  const struct {
    std::vector<std::string> args;
    CommandLineResult result;
    const char* error;  // a part of it, when refused
    bool json;
    bool quiet;
    const char* out;
    std::vector<std::string> keys;
    std::vector<std::string> operands;
  } cases[] = {
      {{"c", "--json", "a"},
       CommandLineResult::kParsed,
       "",
       true,
       false,
       "",
       {},
       {"a"}},
      {{"c", "-qo", "x", "--key=k1", "a", "-k", "k2", "b"},
       CommandLineResult::kParsed,
       "",
       false,
       true,
       "x",
       {"k1", "k2"},
       {"a", "b"}},
      {{"c", "--output", "x", "--", "--json", "-q"},
       CommandLineResult::kParsed,
       "",
       false,
       false,
       "x",
       {},
       {"--json", "-q"}},
      {{"c", "--output=", "a"},
       CommandLineResult::kParsed,
       "",
       false,
       false,
       "",
       {},
       {"a"}},
      {{"c", "--even", "4"},
       CommandLineResult::kParsed,
       "",
       false,
       false,
       "",
       {},
       {}},
      {{"c", "--even", "3"},
       CommandLineResult::kRefused,
       "--even wants an even number, not '3'",
       false,
       false,
       "",
       {},
       {}},
      {{"c", "--json", "--json"},
       CommandLineResult::kRefused,
       "option '--json' is given twice",
       true,
       false,
       "",
       {},
       {}},
      {{"c", "-o", "x", "--output", "y"},
       CommandLineResult::kRefused,
       "option '--output' is given twice",
       false,
       false,
       "x",
       {},
       {}},
      {{"c", "--output"},
       CommandLineResult::kRefused,
       "option '--output' needs a value",
       false,
       false,
       "",
       {},
       {}},
      {{"c", "--json=yes"},
       CommandLineResult::kRefused,
       "option '--json' takes no value",
       false,
       false,
       "",
       {},
       {}},
      {{"c", "-x"},
       CommandLineResult::kRefused,
       "unknown option '-x'",
       false,
       false,
       "",
       {},
       {}},
      {{"c", "--bogus"},
       CommandLineResult::kRefused,
       "unknown option '--bogus'",
       false,
       false,
       "",
       {},
       {}},
      // getopt_long takes a prefix that names one option alone.
      {{"c", "--jso"}, CommandLineResult::kParsed, "", true, false, "", {}, {}},
      {{"c", "--json", "--help", "--bogus"},
       CommandLineResult::kHelp,
       "",
       true,
       false,
       "",
       {},
       {}},
      {{"c", "a", "--version"},
       CommandLineResult::kVersion,
       "",
       false,
       false,
       "",
       {},
       {"a"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    Targets t;
    std::vector<std::string> operands;
    std::string error;
    const CommandLineResult result = ParseCommandLine(
        c.args, Options(&t),
        [&operands](const std::string& operand, std::string*) {
          operands.push_back(operand);
          return true;
        },
        &error);
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.result == CommandLineResult::kRefused) continue;
    EXPECT_EQ(error, "");
    EXPECT_EQ(t.json, c.json);
    EXPECT_EQ(t.quiet, c.quiet);
    EXPECT_EQ(t.out, c.out);
    EXPECT_EQ(t.keys, c.keys);
    EXPECT_EQ(operands, c.operands);
  }
}

std::vector<CommandOption> SampleOptions() {
  Targets unused;
  std::vector<CommandOption> options = Described(Options(&unused));
  options.push_back(
      {"plant", 0, "DIR", "copy the tree * below _DIR_ \\ in", nullptr});
  options.push_back({"a-very-long-option-name", 0, "TEXT",
                     "a help text long enough that it has to be wrapped at "
                     "the width of a terminal, twice over, so that each of "
                     "its lines starts under the first",
                     nullptr});
  options[2].heading = "Other options";
  return options;
}

const CommandSpec kSample = {
    "sample",      "do a sample thing", "[-q] -o OUT\nFILE...",
    "About it.\n", "Notes.\n",          SampleOptions,
    nullptr};

TEST(HelpTextTest, LaysOutEveryOptionOfTheDescription) {
  EXPECT_EQ(
      HelpText(kSample),
      "Usage: upgrade-tool sample [-q] -o OUT\n"
      "           FILE...\n"
      "\n"
      "About it.\n"
      "\n"
      "  -q, --quiet         no progress line\n"
      "  -k, --key FILE      a key file\n"
      "\n"
      "Other options:\n"
      "  -o, --output OUT    the file to write\n"
      "  --json              one JSON object\n"
      "  --even N            an even number\n"
      "  --plant DIR         copy the tree * below _DIR_ \\ in\n"
      "  --a-very-long-option-name TEXT\n"
      "                      a help text long enough that it has to be "
      "wrapped at the\n"
      "                      width of a terminal, twice over, so that each "
      "of its\n"
      "                      lines starts under the first\n"
      "  -h, --help          show this help\n"
      "  --version           show the version and the commit built from\n"
      "\n"
      "Notes.\n");
}

// The completion offers every form of every option, file names after an
// option whose value is a file, directories after DIR and nothing after a
// number or a text.
TEST(CommandDocsTest, CompletionSortsTheOptionsByTheirValue) {
  const std::string script = BashCompletion({&kSample});
  for (const char* line :
       {"  local commands=\"sample help\"\n",
        "    sample)\n      options=\"--quiet -q --key -k --output -o --json "
        "--even --plant --a-very-long-option-name\"\n"
        "      dirs=\"--plant\"\n"
        "      values=\"--even --a-very-long-option-name\" ;;\n",
        "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")",
        "compopt -o filenames"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;
  }
  // Options without a value, and those naming files, are never "values".
  EXPECT_EQ(script.find("values=\"--quiet"), std::string::npos);
}

TEST(CommandDocsTest, ManSectionsMarkUpOnlyWhatIsMarkup) {
  const std::string page = ManSections({&kSample});
  for (const char* text :
       {"# COMMANDS\n\n*sample* [*-q*] *-o* _OUT_ _FILE_...\n"
        "\tDo a sample thing.\n",
        "# OPTIONS\n", "## sample\n", "*-k*, *--key* _FILE_\n\ta key file\n",
        "*--plant* _DIR_\n\tcopy the tree \\* below \\_DIR\\_ \\\\ in\n"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemo
