#include "cli/CliOptions.h"

#include <charconv>

#include "recoding/CodePage.h"

namespace trovask::cli {

namespace {

int ParseCodePage(const std::string& Text) {
  int Number = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Number);
  if (Error != std::errc() || End != Text.data() + Text.size() || !IsKnownCodePage(Number)) {
    throw TUsageError("неизвестная кодовая страница: " + Text);
  }
  return Number;
}

}  // namespace

TCliOptions ParseCliOptions(const std::vector<std::string>& Arguments) {
  TCliOptions Options;
  bool OptionsEnded = false;
  for (std::size_t I = 0; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    if (OptionsEnded || Argument.empty() || Argument[0] != '-' || Argument == "-") {
      Options.Paths.push_back(Argument);
    } else if (Argument == "--") {
      OptionsEnded = true;
    } else if (Argument == "--dry-run") {
      Options.DryRun = true;
    } else if (Argument == "--verbose") {
      Options.Verbose = true;
    } else if (Argument == "--help") {
      Options.Help = true;
    } else if (Argument == "--version") {
      Options.Version = true;
    } else if (Argument == "--codepage") {
      if (I + 1 >= Arguments.size()) throw TUsageError("--codepage: нужен номер кодовой страницы");
      Options.CodePage = ParseCodePage(Arguments[++I]);
    } else if (Argument.rfind("--codepage=", 0) == 0) {
      Options.CodePage = ParseCodePage(Argument.substr(11));
    } else {
      throw TUsageError("неизвестный параметр: " + Argument);
    }
  }
  if (Options.Paths.empty() && !Options.Help && !Options.Version) {
    throw TUsageError("не указана ни одна папка или файл");
  }
  return Options;
}

std::string UsageText() {
  return "Использование: trovask-cli [--codepage N] [--dry-run] [--verbose] ПУТЬ...\n"
         "Перекодирует файлы *.txt из UTF-8 в кодовую страницу ANSI построчно.\n"
         "ПУТЬ - папка (обходится со всеми вложенными) или отдельный файл.\n"
         "\n"
         "  --codepage N  целевая кодовая страница Windows (874, 932, 936, 949, 950,\n"
         "                1250-1258); по умолчанию - кодовая страница ANSI системы\n"
         "  --dry-run     только проверить: ничего не записывать\n"
         "  --verbose     строка о каждом просмотренном файле\n"
         "  --help        показать эту справку\n"
         "  --version     показать версию\n";
}

}  // namespace trovask::cli
