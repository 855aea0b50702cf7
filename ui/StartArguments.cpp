/*
 * Turns the words of a command line into a help flag, one folder and the first error found, and
 * supplies the usage text. Parsing looks only at the strings and keeps the folder as typed. The
 * disk is consulted later, when StartFolderFor resolves that folder to a place where the dialog
 * can open.
 */
#include "ui/StartArguments.h"

#include "io/FileSystem.h"

namespace trovask {

TStartArguments ParseStartArguments(const std::vector<std::string>& Arguments, bool Windows) {
  TStartArguments Parsed;
  bool Options = true;
  for (const std::string& Argument : Arguments) {
    // Only the first "--" is dropped. Later words are taken literally, so {"--", "-x"} gives the
    // folder "-x".
    if (Options && Argument == "--") {
      Options = false;
    } else if (Options &&
               (Argument == "-h" || Argument == "--help" || (Windows && Argument == "/?"))) {
      // The loop goes on, since a later "--help" must still count after a bad option.
      Parsed.Help = true;
    } else if (Options && Argument.size() > 1 && Argument[0] == '-') {
      // A lone "-" is too short for this branch and is taken as a folder name.
      if (Parsed.Error.empty()) Parsed.Error = "неизвестный параметр «" + Argument + "»";
    } else if (!Parsed.Folder.empty()) {
      // Several folders sent at once: which one was meant cannot be told.
      if (Parsed.Error.empty()) Parsed.Error = "укажите одну папку, а не несколько";
    } else if (!Argument.empty()) {
      Parsed.Folder = Argument;
    }
  }
  // Folder is left as parsed; only the error gives way to help.
  if (Parsed.Help) Parsed.Error.clear();
  return Parsed;
}

std::string StartUsageText(const std::string& Program, bool Windows) {
  const std::string Menu = Windows ? "правой кнопкой мыши или в системном меню окна (Alt+Пробел)"
                                   : "правой кнопкой мыши";
  return "Использование: " + Program +
         " [ПАПКА]\n"
         "Перекодирует файлы *.txt папки и всех вложенных папок из UTF-8 в кодовую страницу ANSI.\n"
         "\n"
         "  ПАПКА        диалог «Выбрать директорию» откроется на этой папке (для файла — на его\n"
         "               папке); ничего не перекодируется, пока выбор не подтверждён в диалоге\n"
         "  -h, --help" +
         std::string(Windows ? ", /?  " : "   ") +
         "показать эту справку и выйти\n"
         "\n"
         "В окне:\n"
         "  папка, перетащенная на окно, перекодируется после вопроса «Да / Нет»;\n"
         "  для домашней папки, корня диска или / программа сначала спрашивает;\n"
         "  " +
         Menu +
         ":\n"
         "    «Проверить папку (без изменений)…» — пробный прогон: сколько файлов будет\n"
         "      перекодировано и сколько символов заменено, ничего не записывается;\n"
         "    «Восстановить из копий .bak…» — вернуть файлы из копий .bak (после\n"
         "      подтверждения); файлы, изменённые после перекодирования, остаются как есть.\n";
}

std::string StartFolderFor(TFileSystem& FileSystem, const std::string& Folder) {
  if (Folder.empty()) return {};
  // Made absolute first, so that a bare "a.txt" gains a parent to cut back to.
  const std::string Full = FileSystem.FullPath(Folder);
  switch (FileSystem.KindOf(Full)) {
    case TEntryKind::Folder:
    case TEntryKind::FolderLink:
      return Full;
    case TEntryKind::File:
    case TEntryKind::FileLink: {
      // Sent a file: the dialog opens on the folder that holds it.
      const std::size_t Cut = Full.find_last_of(std::string("/") + FileSystem.Separator());
      if (Cut == std::string::npos) return {};
      // "/a.txt" leaves "" and "C:\a.txt" leaves "C:", which on Windows means the drive's current
      // folder, not its root.
      std::string Parent = Full.substr(0, Cut);
      // The root keeps its separator: "/" and "C:\".
      if (Parent.empty() || Parent.back() == ':') Parent += Full[Cut];
      return Parent;
    }
    case TEntryKind::Other:
    case TEntryKind::Missing:
      break;
  }
  // With an empty result the Qt window opens its dialog on the current directory.
  return {};
}

}  // namespace trovask
