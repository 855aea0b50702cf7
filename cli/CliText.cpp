#include "cli/CliText.h"

namespace trovask::cli {

namespace {

unsigned char ByteAt(std::string_view Text, std::size_t I) {
  return static_cast<unsigned char>(Text[I]);
}

bool IsContinuation(unsigned char Byte) { return (Byte & 0xC0) == 0x80; }

// A character a terminal may take as a command: C0, DEL and C1 (U+0080-U+009F).
bool IsControl(std::string_view Sequence) {
  const unsigned char Lead = ByteAt(Sequence, 0);
  if (Lead < 0x20 || Lead == 0x7F) return true;
  return Lead == 0xC2 && Sequence.size() == 2 && ByteAt(Sequence, 1) < 0xA0;
}

// One byte as a C escape: \n and its kind by letter, any other in octal as
// GNU tools write it (\033 for ESC).
void AppendEscaped(std::string& Out, unsigned char Byte) {
  switch (Byte) {
    case '\a':
      Out += "\\a";
      return;
    case '\b':
      Out += "\\b";
      return;
    case '\t':
      Out += "\\t";
      return;
    case '\n':
      Out += "\\n";
      return;
    case '\v':
      Out += "\\v";
      return;
    case '\f':
      Out += "\\f";
      return;
    case '\r':
      Out += "\\r";
      return;
    default:
      Out += '\\';
      Out += static_cast<char>('0' + (Byte >> 6));
      Out += static_cast<char>('0' + ((Byte >> 3) & 7));
      Out += static_cast<char>('0' + (Byte & 7));
  }
}

// Walks Text by well-formed sequences; a byte that starts none is a
// sequence of its own, reported as invalid.
template <typename TVisit>
void ForEachSequence(std::string_view Text, TVisit Visit) {
  for (std::size_t I = 0; I < Text.size();) {
    const std::size_t Length = Utf8SequenceLength(Text.substr(I));
    Visit(Text.substr(I, Length == 0 ? 1 : Length), Length != 0);
    I += Length == 0 ? 1 : Length;
  }
}

// Printable ASCII a shell reads as itself anywhere in a word.
bool IsShellSafe(char C, bool First) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  switch (C) {
    case '%':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '_':
      return true;
    case '#':
    case '~':  // comment and home only at a word's start
      return !First;
    default:
      return false;
  }
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view Text) {
  if (Text.empty()) return 0;
  const unsigned char Lead = ByteAt(Text, 0);
  if (Lead < 0x80) return 1;
  std::size_t Length = 0;
  unsigned char Low = 0x80;
  unsigned char High = 0xBF;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;   // overlong
    if (Lead == 0xED) High = 0x9F;  // surrogates
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;   // overlong
    if (Lead == 0xF4) High = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (Text.size() < Length) return 0;
  if (ByteAt(Text, 1) < Low || ByteAt(Text, 1) > High) return 0;
  for (std::size_t I = 2; I < Length; ++I)
    if (!IsContinuation(ByteAt(Text, I))) return 0;
  return Length;
}

std::string JsonString(std::string_view Text) {
  std::string Json = "\"";
  ForEachSequence(Text, [&Json](std::string_view Sequence, bool Valid) {
    if (!Valid) {
      Json += "\xEF\xBF\xBD";
      return;
    }
    const char C = Sequence[0];
    const auto Byte = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Json += '\\';
      Json += C;
    } else if (Byte < 0x20) {
      static constexpr char Hex[] = "0123456789abcdef";
      Json += "\\u00";
      Json += Hex[Byte >> 4];
      Json += Hex[Byte & 0xF];
    } else {
      Json += Sequence;
    }
  });
  return Json + "\"";
}

std::string Base64(std::string_view Bytes) {
  static constexpr char Digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  for (std::size_t I = 0; I < Bytes.size(); I += 3) {
    const std::size_t Left = Bytes.size() - I;
    std::uint32_t Group = std::uint32_t{ByteAt(Bytes, I)} << 16;
    if (Left > 1) Group |= std::uint32_t{ByteAt(Bytes, I + 1)} << 8;
    if (Left > 2) Group |= ByteAt(Bytes, I + 2);
    Out += Digits[(Group >> 18) & 63];
    Out += Digits[(Group >> 12) & 63];
    Out += Left > 1 ? Digits[(Group >> 6) & 63] : '=';
    Out += Left > 2 ? Digits[Group & 63] : '=';
  }
  return Out;
}

std::string QuoteName(std::string_view Name, bool Terminal) {
  bool NeedsQuotes = Name.empty() && Terminal;
  bool First = true;
  ForEachSequence(Name, [&](std::string_view Sequence, bool Valid) {
    if (!Valid || IsControl(Sequence)) {
      NeedsQuotes = true;
    } else if (Terminal && Sequence.size() == 1 && !IsShellSafe(Sequence[0], First)) {
      NeedsQuotes = true;
    }
    First = false;
  });
  if (!NeedsQuotes) return std::string(Name);
  // 'text' for printable stretches, $'\n' for the rest; adjacent ones join
  // into one word: 'a'$'\n''b.txt'.
  enum class TState { Out, Quoted, Escaped } State = TState::Out;
  std::string Quoted;
  const auto Enter = [&](TState Next) {
    if (State == Next) return;
    if (State != TState::Out) Quoted += '\'';
    Quoted += Next == TState::Escaped ? "$'" : "'";
    State = Next;
  };
  ForEachSequence(Name, [&](std::string_view Sequence, bool Valid) {
    if (!Valid || IsControl(Sequence)) {
      Enter(TState::Escaped);
      for (char C : Sequence) AppendEscaped(Quoted, static_cast<unsigned char>(C));
    } else if (Sequence == "'") {
      // A quote cannot stand inside quotes: close, give it escaped, reopen later.
      if (State != TState::Out) Quoted += '\'';
      State = TState::Out;
      Quoted += "\\'";
    } else {
      Enter(TState::Quoted);
      Quoted += Sequence;
    }
  });
  if (State != TState::Out) Quoted += '\'';
  return Quoted;
}

std::string EscapeControls(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  ForEachSequence(Text, [&Out](std::string_view Sequence, bool Valid) {
    if (Valid && !IsControl(Sequence)) {
      Out += Sequence;
      return;
    }
    for (char C : Sequence) AppendEscaped(Out, static_cast<unsigned char>(C));
  });
  return Out;
}

}  // namespace trovask::cli
