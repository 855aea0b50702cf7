#include "cli/CliOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "recoding/CodePage.h"

namespace trovask::cli {

namespace {

constexpr const char* ProgramName = "trovask-cli";

int ParseCodePage(const std::string& Text) {
  int Number = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Number);
  if (Error != std::errc() || End != Text.data() + Text.size() || !IsKnownCodePage(Number)) {
    throw TUsageError("неизвестная кодовая страница: " + Text);
  }
  return Number;
}

// Help in the layout of GNU tools: usage, what the program does, one option
// per line with its text in a second column, then the exit statuses. Built
// from the options the parser knows, so the two cannot drift apart.
class TGnuHelp final : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* App, std::string, CLI::AppFormatMode) const override {
    std::string Text = "Использование: " + std::string(ProgramName) +
                       " [ПАРАМЕТР]... ПУТЬ...\n"
                       "  или:  " +
                       ProgramName +
                       " --restore [ПАРАМЕТР]... ПУТЬ...\n"
                       "Перекодирует файлы *.txt из UTF-8 в кодовую страницу ANSI построчно;\n"
                       "с --restore возвращает файлы из их копий *.txt.bak.\n"
                       "ПУТЬ - папка (обходится со всеми вложенными) или отдельный файл.\n"
                       "\n";
    constexpr std::size_t Column = 22;
    for (const CLI::Option* Option : App->get_options()) {
      if (Option->get_positional()) continue;
      std::string Names = "      " + Option->get_name(false, true);
      if (Option->get_expected_min() > 0) Names += "=" + Option->get_type_name();
      std::string Description = Option->get_description();
      std::string Indent(Column, ' ');
      Names += Names.size() + 2 <= Column ? std::string(Column - Names.size(), ' ') : "\n" + Indent;
      for (std::size_t Pos = 0; (Pos = Description.find('\n', Pos)) != std::string::npos;) {
        Description.insert(++Pos, Indent);
      }
      Text += Names + Description + "\n";
    }
    Text +=
        "\n"
        "Состояние выхода:\n"
        " 0    всё сделано\n"
        " 1    ошибка: работа прервана, итог не выводится\n"
        " 2    неверная командная строка\n"
        " 130  остановлено по Ctrl+C после текущего файла\n";
    return Text;
  }
};

struct TParser {
  CLI::App App{"", ProgramName};
  std::string CodePageText;
  CLI::Option* CodePage = nullptr;
  std::vector<CLI::Option*> Flags;

  explicit TParser(TCliOptions& Options) {
    App.formatter(std::make_shared<TGnuHelp>());
    // A path such as "/data" is a path on every system, never an option.
    App.allow_windows_style_options(false);
    App.set_help_flag();  // ours below, with the texts in Russian
    CodePage = App.add_option("--codepage", CodePageText,
                              "целевая кодовая страница Windows (874, 932, 936,\n"
                              "949, 950, 1250-1258); по умолчанию - кодовая\n"
                              "страница ANSI системы")
                   ->type_name("N");
    Flags = {
        App.add_flag("--dry-run", Options.DryRun, "только проверить: ничего не записывать"),
        App.add_flag("--verbose", Options.Verbose, "строка о каждом просмотренном файле"),
        App.add_flag("--restore", Options.Restore,
                     "вернуть каждый файл, у которого есть копия\n"
                     "ИМЯ.bak, в прежний вид; копия исчезает"),
        App.add_flag("--force", Options.Force,
                     "с --restore: вернуть и файлы, изменённые после\n"
                     "перекодирования"),
        App.add_flag("--help", Options.Help, "показать эту справку и выйти"),
        App.add_flag("--version", Options.Version, "показать версию и выйти"),
    };
    // A switch takes no value: "--dry-run=no" is a mistake, not a way to say no.
    for (CLI::Option* Flag : Flags) Flag->disable_flag_override();
    App.add_option("ПУТЬ", Options.Paths);
    // Unknown options are collected and reported in our own words.
    App.allow_extras();
  }
};

}  // namespace

TCliOptions ParseCliOptions(const std::vector<std::string>& Arguments) {
  TCliOptions Options;
  TParser Parser(Options);
  // The parser takes its arguments last first.
  std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
  try {
    Parser.App.parse(Reversed);
  } catch (const CLI::ParseError& Error) {
    // The parser's own words are English; name the option in ours.
    const std::string_view What = Error.what();
    for (const CLI::Option* Flag : Parser.Flags) {
      const std::string Name = Flag->get_name(false, true);
      const std::string Bare = Name.substr(2);
      if (What.starts_with(Name + " ") || What.starts_with(Bare + " ")) {
        throw TUsageError(Name + ": у параметра не бывает значения");
      }
    }
    if (What.starts_with("--codepage")) {
      throw TUsageError("--codepage: нужен номер кодовой страницы");
    }
    throw TUsageError(std::string(What));
  }
  for (const std::string& Word : Parser.App.remaining()) {
    if (Word != "--") throw TUsageError("неизвестный параметр: " + Word);
  }
  if (Parser.CodePage->count() > 0) Options.CodePage = ParseCodePage(Parser.CodePageText);
  if (Options.Paths.empty() && !Options.Help && !Options.Version) {
    throw TUsageError("не указана ни одна папка или файл");
  }
  return Options;
}

std::string UsageText() {
  TCliOptions Unused;
  TParser Parser(Unused);
  return Parser.App.help();
}

std::string UsageHint() {
  // The synopsis lines of the help, then where to read the rest.
  const std::string Help = UsageText();
  const std::size_t Synopsis = Help.find('\n', Help.find('\n') + 1);
  return Help.substr(0, Synopsis + 1) + "По команде «" + std::string(ProgramName) +
         " --help» можно получить дополнительную информацию.\n";
}

std::string VersionText(const std::string& Version) {
  return std::string(ProgramName) + " (Trovask) " + Version + "\n";
}

}  // namespace trovask::cli
