/*
 * Turns the words of a command line into a TCliOptions, or throws TUsageError with a message in
 * Russian. TParser describes the options once and binds them to the fields of a TCliOptions, so a
 * parse writes its results straight there; the help text is produced from the same description.
 * ParseCliOptions then works in stages: it parses, rewords the parser's errors, refuses unknown
 * words, converts the values that arrive as text and finally checks which options may stand
 * together. The text functions at the end cut or extend the finished help by searching it, so they
 * depend on its exact layout.
 */
#include "cli/CliOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>

#include "recoding/CodePage.h"

namespace trovask::cli {

namespace {

constexpr const char* ProgramName = "trovask-cli";

// The names that the pages go by besides "cpN" and "windows-N".
struct TPageName {
  std::string_view Name;
  int Number;
};
// Names stand here in lower case because ParseCodePage lowers its input before comparing; an entry
// with a capital letter would never match.
constexpr TPageName PageNames[] = {
    {"ibm866", 866},         {"koi8-r", 20866},      {"koi8r", 20866},
    {"koi8-u", 21866},       {"koi8u", 21866},       {"iso-8859-5", 28595},
    {"iso8859-5", 28595},    {"iso_8859-5", 28595},  {"x-mac-cyrillic", 10007},
    {"mac-cyrillic", 10007}, {"maccyrillic", 10007},
};

// The number that ends Text after Prefix, or 0.
int NumberAfter(std::string_view Text, std::string_view Prefix) {
  // An empty Prefix matches everything, which is how a bare number such as "1251" gets through.
  if (!Text.starts_with(Prefix)) return 0;
  Text.remove_prefix(Prefix.size());
  int Number = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Number);
  // The digits must reach the end of the text: "cp1251" after "cp" gives 1251, while "1251x", an
  // empty rest and a number too large for int all give 0.
  return Error == std::errc() && End == Text.data() + Text.size() ? Number : 0;
}

// Help in the layout of GNU tools: usage, what the program does, one option
// per line with its text in a second column, then the exit statuses. Built
// from the options the parser knows, so the two cannot drift apart.
class TGnuHelp final : public CLI::FormatterBase {
 public:
  // CLI11 calls this through App.help(). Options come in the order TParser added them, so moving
  // an AddFlag call also moves its line in the help.
  std::string make_help(const CLI::App* App, std::string, CLI::AppFormatMode) const override {
    std::string Text = "Использование: " + std::string(ProgramName) +
                       " [ПАРАМЕТР]... ПУТЬ...\n"
                       "  или:  " +
                       ProgramName +
                       " --restore [ПАРАМЕТР]... ПУТЬ...\n"
                       "Перекодирует файлы *.txt (или по маскам --include) из UTF-8\n"
                       "в кодовую страницу ANSI построчно; с --to-utf8 переводит их обратно\n"
                       "в UTF-8;\n"
                       "с --restore возвращает файлы из их копий *.txt.bak.\n"
                       "ПУТЬ - папка (обходится со всеми вложенными) или отдельный файл.\n"
                       "\n";
    constexpr std::size_t Column = 22;
    for (const CLI::Option* Option : App->get_options()) {
      // The positional ПУТЬ is already explained in the text above and gets no line of its own.
      if (Option->get_positional()) continue;
      // "  -h, --help" when there is a short name, "      --name" when not.
      std::string Names = Option->get_name(false, true);
      const std::size_t Comma = Names.find(',');
      Names = Comma == std::string::npos
                  ? "      " + Names
                  : "  " + Names.substr(0, Comma) + ", " + Names.substr(Comma + 1);
      // Switches expect no value and stay bare; an option that takes one shows it, as in
      // "--codepage=N".
      if (Option->get_expected_min() > 0) Names += "=" + Option->get_type_name();
      std::string Description = Option->get_description();
      std::string Indent(Column, ' ');
      // The width in characters: UTF-8 continuation bytes take no column.
      const auto Width = static_cast<std::size_t>(std::count_if(
          Names.begin(), Names.end(), [](char Byte) { return (Byte & 0xC0) != 0x80; }));
      // At least two spaces must separate the columns, or the description starts on the next line.
      // "--report=ФАЙЛ" with its six leading spaces is 19 characters wide, so three spaces follow;
      // "--line-ends=ВИД" is 21 wide and breaks. Counted in bytes, the first would be 23 and break
      // too.
      Names += Width + 2 <= Column ? std::string(Column - Width, ' ') : "\n" + Indent;
      // Pos steps past the newline before the indent goes in, so the search resumes after that
      // newline and cannot find it again.
      for (std::size_t Pos = 0; (Pos = Description.find('\n', Pos)) != std::string::npos;) {
        Description.insert(++Pos, Indent);
      }
      Text += Names + Description + "\n";
    }
    Text +=
        "\n"
        "Состояние выхода:\n"
        " 0    всё сделано\n"
        " 1    ошибка: работа прервана, итог не выводится;\n"
        "      с --keep-going - были ошибки, итог и их список выведены\n"
        " 2    неверная командная строка\n"
        " 3    с --strict: оставлены файлы, в которых пришлось бы\n"
        "      заменить символы (их список - на стандартном выводе ошибок)\n"
        " 130  остановлено по Ctrl+C после текущего файла\n";
    return Text;
  }
};

// The option set shared by parsing and help. The parser keeps references to the fields of the
// Options given to the constructor, so that object must outlive any parse. The CLI::Option
// pointers belong to App and are valid only as long as it is.
struct TParser {
  CLI::App App{"", ProgramName};
  // Held as text because a page may be given by name; ParseCliOptions converts it once parsing has
  // succeeded.
  std::string CodePageText;
  CLI::Option* CodePage = nullptr;
  CLI::Option* Report = nullptr;
  CLI::Option* Include = nullptr;
  CLI::Option* Exclude = nullptr;
  CLI::Option* LineEnds = nullptr;
  std::string LineEndsText;
  // Every switch added through AddFlag. The list serves twice: to forbid values for switches, and
  // to recognise a switch in the parser's error text.
  std::vector<CLI::Option*> Flags;

  explicit TParser(TCliOptions& Options) {
    App.formatter(std::make_shared<TGnuHelp>());
    // A path such as "/data" is a path on every system, never an option.
    App.allow_windows_style_options(false);
    App.set_help_flag();  // ours below, with the texts in Russian
    CodePage = App.add_option("--codepage", CodePageText,
                              "целевая кодовая страница Windows: номер (1250-1258,\n"
                              "874, 932, 936, 949, 950, 866, 10007, 20866, 21866,\n"
                              "28595) или имя (windows-1251, cp866, koi8-r,\n"
                              "koi8-u, iso-8859-5, x-mac-cyrillic); по умолчанию -\n"
                              "кодовая страница ANSI системы")
                   ->type_name("N");
    const auto AddFlag = [this](const char* Names, bool& Value, const char* Text) {
      Flags.push_back(App.add_flag(Names, Value, Text));
    };
    AddFlag("--dry-run", Options.DryRun, "только проверить: ничего не записывать");
    AddFlag("--to-utf8", Options.ToUtf8,
            "обратно в UTF-8: строка, которая проходит проверку\n"
            "UTF-8, остаётся как есть, остальные переводятся из\n"
            "кодовой страницы в UTF-8; концы строк не меняются");
    AddFlag("--bom", Options.Bom, "с --to-utf8: начать новый текст с метки EF BB BF");
    AddFlag("--strict", Options.Strict,
            "без потерь: файл, в котором пришлось бы заменить\n"
            "хоть один символ, оставить как есть (состояние 3)");
    AddFlag("--verbose", Options.Verbose,
            "строка о каждом просмотренном файле и номера строк,\n"
            "оставленных как есть и с заменой символов");
    AddFlag("--quiet", Options.Quiet,
            "ничего не выводить, кроме ошибок и предупреждения\n"
            "о заменённых символах");
    AddFlag("--keep-going", Options.KeepGoing,
            "при ошибке в файле сообщить о ней и продолжить;\n"
            "в конце - список ошибок и состояние 1");
    Report = App.add_option("--report", Options.ReportFile,
                            "записать в ФАЙЛ отчёт: объект JSON о каждом\n"
                            "просмотренном файле, по одному в строке")
                 ->type_name("ФАЙЛ");
    AddFlag("--json", Options.Json,
            "отчёт, как у --report, на стандартный вывод;\n"
            "итог и предупреждения - на стандартный вывод ошибок");
    // A vector option would otherwise go on taking the words after it: in "--include '*.srt' data"
    // the folder would become a second mask instead of a path.
    Include = App.add_option("--include", Options.Include,
                             "брать файлы с именем по МАСКЕ вместо *.txt\n"
                             "(* - любые символы, ? - один символ, [...] - один\n"
                             "из набора; регистр латинских букв не важен);\n"
                             "можно повторять: --include '*.srt' --include '*.csv'")
                  ->type_name("МАСКА")
                  ->allow_extra_args(false);
    Exclude = App.add_option("--exclude", Options.Exclude,
                             "пропускать файлы и папки с именем по МАСКЕ (в такую\n"
                             "папку не заходить); можно повторять:\n"
                             "--exclude .git --exclude 'old*'. Копии *.bak и\n"
                             "временные файлы .trovask-*.tmp не берутся никогда")
                  ->type_name("МАСКА")
                  ->allow_extra_args(false);
    AddFlag("--keep-mtime", Options.KeepMtime, "оставить новому файлу время изменения исходного");
    LineEnds = App.add_option("--line-ends", LineEndsText,
                              "концы строк в новом тексте: crlf - CR LF после\n"
                              "каждой строки (по умолчанию), lf - LF после каждой,\n"
                              "keep - у каждой строки её собственный (LF, CR LF\n"
                              "или никакого у последней строки без него)")
                   ->type_name("ВИД");
    AddFlag("--restore", Options.Restore,
            "вернуть каждый файл, у которого есть копия\n"
            "ИМЯ.bak, в прежний вид; копия исчезает");
    AddFlag("--force", Options.Force,
            "с --restore: вернуть и файлы, изменённые после\n"
            "перекодирования");
    // An ordinary switch, so the parse does not stop at it: --help together with a mistake
    // elsewhere on the line still ends in a usage error.
    AddFlag("-h,--help", Options.Help, "показать эту справку и выйти");
    AddFlag("--version", Options.Version, "показать версию и выйти");
    // A switch takes no value: "--dry-run=no" is a mistake, not a way to say no.
    for (CLI::Option* Flag : Flags) Flag->disable_flag_override();
    App.add_option("ПУТЬ", Options.Paths);
    // Unknown options are collected and reported in our own words.
    App.allow_extras();
  }
};

// A mask is compared with a name, never with a path.
void CheckMasks(const char* Option, const std::vector<std::string>& Masks) {
  for (const std::string& Mask : Masks) {
    if (Mask.empty()) throw TUsageError(std::string(Option) + ": нужна маска имени");
    // Both separators are refused on every system, so a backslash cannot serve as an escape inside
    // a mask either.
    if (Mask.find_first_of("/\\") != std::string::npos) {
      throw TUsageError(std::string(Option) + ": маска сравнивается с именем файла или папки, " +
                        "без пути: " + Mask);
    }
  }
}

// Accepts any letter case, but the error quotes the text as it was typed.
TLineEnds ParseLineEnds(const std::string& Text) {
  std::string Lower = Text;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  if (Lower == "crlf") return TLineEnds::CrLf;
  if (Lower == "lf") return TLineEnds::Lf;
  if (Lower == "keep") return TLineEnds::Keep;
  throw TUsageError("--line-ends: нужно crlf, lf или keep, а не " + Text);
}

}  // namespace

int ParseCodePage(const std::string& Text) {
  std::string Lower = Text;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  int Number = 0;
  // The first form that yields a number wins. "CP866" is lowered to "cp866", fails as a bare
  // number, then gives 866 after "cp".
  for (std::string_view Prefix : {"", "cp", "windows-"}) {
    if ((Number = NumberAfter(Lower, Prefix)) != 0) break;
  }
  // Covers names that no prefix form can read, such as "koi8-r", which becomes 20866. Text that
  // matches nothing leaves Number at 0 for the check below.
  for (const TPageName& Page : PageNames) {
    if (Page.Name == Lower) Number = Page.Number;
  }
  if (!IsKnownCodePage(Number)) throw TUsageError("неизвестная кодовая страница: " + Text);
  return Number;
}

TCliOptions ParseCliOptions(const std::vector<std::string>& Arguments) {
  TCliOptions Options;
  // Bound to Options by reference: the parse below fills the switches, masks, paths and report
  // name directly.
  TParser Parser(Options);
  // The parser takes its arguments last first.
  std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
  try {
    Parser.App.parse(Reversed);
  } catch (const CLI::ParseError& Error) {
    // The parser's own words are English; name the option in ours.
    const std::string_view What = Error.what();
    // The parser's exception is matched by the start of its message, with or without the leading
    // dashes. The space after the name keeps a switch from matching a longer word that begins the
    // same way.
    for (const CLI::Option* Flag : Parser.Flags) {
      const std::string Name = Flag->get_name();  // the long name
      const std::string Bare = Name.substr(2);
      if (What.starts_with(Name + " ") || What.starts_with(Bare + " ")) {
        throw TUsageError(Name + ": у параметра не бывает значения");
      }
    }
    if (What.starts_with("--codepage")) {
      throw TUsageError("--codepage: нужен номер кодовой страницы");
    }
    if (What.starts_with("--report")) {
      throw TUsageError("--report: нужно имя файла отчёта");
    }
    for (const char* Name : {"--include", "--exclude"}) {
      if (What.starts_with(Name)) throw TUsageError(std::string(Name) + ": нужна маска имени");
    }
    if (What.starts_with("--line-ends")) {
      throw TUsageError("--line-ends: нужно crlf, lf или keep");
    }
    // Errors that none of the cases above recognise keep the parser's own wording.
    throw TUsageError(std::string(What));
  }
  // Unknown options end up here because extras are allowed. A "--" among them only marks the end
  // of the options and is no mistake.
  for (const std::string& Word : Parser.App.remaining()) {
    if (Word != "--") throw TUsageError("неизвестный параметр: " + Word);
  }
  // The count tells "not given" from a given value: without the option CodePage stays 0, which
  // means the system's page.
  if (Parser.CodePage->count() > 0) Options.CodePage = ParseCodePage(Parser.CodePageText);
  // Left empty when the option is absent, so that the mode can choose its own line ends.
  if (Parser.LineEnds->count() > 0) Options.LineEnds = ParseLineEnds(Parser.LineEndsText);
  CheckMasks("--include", Options.Include);
  CheckMasks("--exclude", Options.Exclude);
  // An empty name, as in "--report=", would otherwise look the same as no report at all.
  if (Parser.Report->count() > 0 && Options.ReportFile.empty()) {
    throw TUsageError("--report: нужно имя файла отчёта");
  }
  if (Options.Json && Parser.Report->count() > 0) {
    throw TUsageError("--json и --report: отчёт пишется в одно место");
  }
  if (Options.Bom && !Options.ToUtf8) {
    throw TUsageError("--bom: только вместе с --to-utf8");
  }
  // With both --to-utf8 and --strict present, the message names --to-utf8.
  if (Options.Restore && (Options.ToUtf8 || Options.Strict)) {
    throw TUsageError(std::string(Options.ToUtf8 ? "--to-utf8" : "--strict") +
                      " и --restore: восстановление узнаёт работу в обе стороны само");
  }
  if (Options.Quiet && Options.Verbose) {
    throw TUsageError("--quiet и --verbose: нужно что-то одно");
  }
  // Help and version need no paths. This comes last, so a conflict between options is reported
  // before a missing path.
  if (Options.Paths.empty() && !Options.Help && !Options.Version) {
    throw TUsageError("не указана ни одна папка или файл");
  }
  return Options;
}

std::string UsageText() {
  // The parser needs fields to bind to even though nothing is parsed; the values are never read.
  TCliOptions Unused;
  TParser Parser(Unused);
  return Parser.App.help();
}

std::string UsageText(int CodePage, const std::string& Reason) {
  std::string Text = UsageText();
  // After the options, before the exit statuses.
  const std::size_t Statuses = Text.find("\nСостояние выхода:");
  // The match begins at the newline that forms the blank line, so + 1 inserts right before the
  // heading, and the "\n\n" restores a blank line after the new text. The heading must stay the
  // same as in make_help: if it were not found, npos + 1 would wrap to 0 and the line would land
  // at the very top.
  return Text.insert(Statuses + 1, "Кодовая страница сейчас: " + std::to_string(CodePage) + " (" +
                                       Reason + ").\n\n");
}

std::string UsageHint() {
  // The synopsis lines of the help, then where to read the rest.
  const std::string Help = UsageText();
  // Finds the second newline, since the synopsis takes exactly the first two lines of the help. A
  // third usage line in make_help would need a change here as well.
  const std::size_t Synopsis = Help.find('\n', Help.find('\n') + 1);
  return Help.substr(0, Synopsis + 1) + "По команде «" + std::string(ProgramName) +
         " --help» можно получить дополнительную информацию.\n";
}

std::string VersionText(const std::string& Version) {
  return std::string(ProgramName) + " (Trovask) " + Version + "\n";
}

}  // namespace trovask::cli
