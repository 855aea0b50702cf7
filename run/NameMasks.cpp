#include "run/NameMasks.h"

#include <algorithm>
#include <cstdint>

namespace trovask {

namespace {

constexpr std::string_view DefaultMask = "*.txt";

char32_t Lower(char32_t C) noexcept { return C >= U'A' && C <= U'Z' ? C - U'A' + U'a' : C; }

// The character at Pos, and how many bytes it takes: a well-formed UTF-8
// sequence is one character; any other byte is one of its own, kept apart
// from every code point.
char32_t CharAt(std::string_view Text, std::size_t Pos, std::size_t& Length) noexcept {
  const auto Byte = [&Text](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
  const unsigned char Lead = Byte(Pos);
  Length = 1;
  if (Lead < 0x80) return Lead;
  std::size_t Need = 0;
  char32_t Value = 0;
  char32_t Least = 0;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Need = 1, Value = Lead & 0x1F, Least = 0x80;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Need = 2, Value = Lead & 0x0F, Least = 0x800;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Need = 3, Value = Lead & 0x07, Least = 0x10000;
  }
  const char32_t Raw = 0x110000 + Lead;  // not a code point: matches only itself
  if (Need == 0 || Pos + Need >= Text.size()) return Raw;
  for (std::size_t I = 1; I <= Need; ++I) {
    if ((Byte(Pos + I) & 0xC0) != 0x80) return Raw;
    Value = (Value << 6) | (Byte(Pos + I) & 0x3F);
  }
  if (Value < Least || Value > 0x10FFFF || (Value >= 0xD800 && Value <= 0xDFFF)) return Raw;
  Length = Need + 1;
  return Value;
}

// Matches the set that starts after the "[" at Pattern[Pos] against C; End
// is where the pattern goes on after the "]". False in Found when the set
// has no "]": the "[" is then an ordinary character.
bool InSet(std::string_view Pattern, std::size_t Pos, char32_t C, std::size_t& End,
           bool& Found) noexcept {
  std::size_t I = Pos + 1;
  bool Negated = false;
  if (I < Pattern.size() && (Pattern[I] == '!' || Pattern[I] == '^')) {
    Negated = true;
    ++I;
  }
  bool Matched = false;
  bool FirstMember = true;
  const char32_t Folded = Lower(C);
  while (I < Pattern.size()) {
    if (Pattern[I] == ']' && !FirstMember) {
      Found = true;
      End = I + 1;
      return Matched != Negated;
    }
    FirstMember = false;
    std::size_t Length = 0;
    const char32_t From = CharAt(Pattern, I, Length);
    I += Length;
    char32_t To = From;
    if (I + 1 < Pattern.size() && Pattern[I] == '-' && Pattern[I + 1] != ']') {
      To = CharAt(Pattern, I + 1, Length);
      I += 1 + Length;
    }
    // A range of letters takes both cases: "[a-c]" takes "B" too.
    const auto Within = [From, To](char32_t X) { return X >= From && X <= To; };
    const char32_t Upper = Folded >= U'a' && Folded <= U'z' ? Folded - U'a' + U'A' : Folded;
    if (Within(C) || Within(Folded) || Within(Upper)) Matched = true;
  }
  Found = false;
  return false;
}

// Matches the pattern's element at P ("?", a set or a character) against
// the name's character at N; on a match, moves both past them.
bool Step(std::string_view Pattern, std::size_t& P, std::string_view Name,
          std::size_t& N) noexcept {
  std::size_t Length = 0;
  const char32_t C = CharAt(Name, N, Length);
  if (Pattern[P] == '?') {
    ++P;
    N += Length;
    return true;
  }
  if (Pattern[P] == '[') {
    std::size_t End = 0;
    bool Found = false;
    const bool In = InSet(Pattern, P, C, End, Found);
    if (Found) {
      if (!In) return false;
      P = End;
      N += Length;
      return true;
    }
  }
  std::size_t PatternLength = 0;
  if (Lower(CharAt(Pattern, P, PatternLength)) != Lower(C)) return false;
  P += PatternLength;
  N += Length;
  return true;
}

}  // namespace

const TNameMasks& TextFileMasks() noexcept {
  static const TNameMasks Masks;
  return Masks;
}

bool MatchesGlob(std::string_view Pattern, std::string_view Name) noexcept {
  std::size_t P = 0;
  std::size_t N = 0;
  // Where to go on after the last "*" when what followed it did not match.
  std::size_t StarP = std::string_view::npos;
  std::size_t StarN = 0;
  while (N < Name.size()) {
    if (P < Pattern.size() && Pattern[P] == '*') {
      StarP = ++P;
      StarN = N;
      continue;
    }
    if (P < Pattern.size() && Step(Pattern, P, Name, N)) continue;
    if (StarP == std::string_view::npos) return false;
    // The "*" takes one character more.
    std::size_t Length = 0;
    CharAt(Name, StarN, Length);
    StarN += Length;
    N = StarN;
    P = StarP;
  }
  while (P < Pattern.size() && Pattern[P] == '*') ++P;
  return P == Pattern.size();
}

bool IsOwnName(std::string_view Name) noexcept {
  return MatchesGlob("*.bak", Name) || MatchesGlob(".trovask-*.tmp", Name);
}

bool TakesFile(const TNameMasks& Masks, std::string_view Name) noexcept {
  if (IsOwnName(Name)) return false;
  const auto Matches = [Name](const std::string& Mask) { return MatchesGlob(Mask, Name); };
  const bool Included = Masks.Include.empty()
                            ? MatchesGlob(DefaultMask, Name)
                            : std::any_of(Masks.Include.begin(), Masks.Include.end(), Matches);
  return Included && std::none_of(Masks.Exclude.begin(), Masks.Exclude.end(), Matches);
}

bool EntersFolder(const TNameMasks& Masks, std::string_view Name) noexcept {
  return std::none_of(Masks.Exclude.begin(), Masks.Exclude.end(),
                      [Name](const std::string& Mask) { return MatchesGlob(Mask, Name); });
}

std::string IncludeText(const TNameMasks& Masks) {
  if (Masks.Include.empty()) return std::string(DefaultMask);
  std::string Text;
  for (const std::string& Mask : Masks.Include) {
    if (!Text.empty()) Text += ", ";
    Text += Mask;
  }
  return Text;
}

}  // namespace trovask
