// The lexer of the template language: text outside "{{ }}" becomes kText,
// an action becomes its delimiters and the tokens between them. Comments
// are dropped; trim markers ("{{- " and " -}}") remove the blanks of the
// neighbouring text.
#include <cstdio>
#include <map>

#include "core/format.h"
#include "tmpl/internal.h"

namespace qor::tmpl::internal {
namespace {

// Every scan for actions, comments and trims uses these constants, so the position arithmetic
// below depends on their lengths.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
// Added to a position after "{{" or before "}}" to step over "- " or " -".
constexpr size_t kTrimMarkerLen = 2;  // the '-' and the blank next to it

// Blanks for trim markers and for spaces inside actions; other Unicode blanks are not treated as
// blanks here.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and '_'; every byte of a multi-byte UTF-8 sequence counts
// as a letter, so names may hold accented letters.
bool IsAlphaNumeric(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes of 0x80 or more are tested through u because char may be signed, and then such bytes
  // compare as negative.
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80;
}

// A trim marker needs a blank beside the '-', so "{{-3}}" is a negative number and not a trim: for
// "-3}}", '3' is not a blank.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

// "U+0023 '#'" as error texts name a character.
std::string CharName(std::string_view s, size_t pos) {
  // A position at or past the end gets a pseudo code point instead of being read out of range.
  if (pos >= s.size()) return "U+FFFFFFFF";  // end of input
  unsigned char c = static_cast<unsigned char>(s[pos]);
  char buf[32];
  // Printable ASCII is shown beside its code, as in "U+0023 '#'", and control bytes as the code
  // alone; a byte of 0x80 or more is named as a raw byte because only that one byte is looked at,
  // not its whole UTF-8 sequence.
  if (c < 0x80) {
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
    } else {
      std::snprintf(buf, sizeof buf, "U+%04X", c);
    }
    return buf;
  }
  std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  return buf;
}

// Built once, on the first call, as a function-local static; string_view keys work because they
// view literals that live as long as the program.
const std::map<std::string_view, TokenType>& Keywords() {
  static const std::map<std::string_view, TokenType> k = {
      {"block", TokenType::kBlock},
      {"break", TokenType::kBreak},
      {"continue", TokenType::kContinue},
      {"define", TokenType::kDefine},
      {"else", TokenType::kElse},
      {"end", TokenType::kEnd},
      {"if", TokenType::kIf},
      {"nil", TokenType::kNil},
      {"range", TokenType::kRange},
      {"template", TokenType::kTemplate},
      {"with", TokenType::kWith},
  };
  return k;
}

// Scans the whole input, switching between text and actions; start_ marks where the pending token
// begins and pos_ is the scan head, so each token covers start_ to pos_ unless EmitValue is given
// another value.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : in_(text) {}

  // Each round lexes one text run and then one action; LexText returns false after emitting EOF
  // and LexAction after emitting an error, so the token list always ends with kEOF or kError.
  std::vector<Token> Run() {
    while (LexText()) {
      if (!LexAction()) break;
    }
    // Moving the tokens out leaves tokens_ empty, so each Lexer gives one useful Run.
    return std::move(tokens_);
  }

 private:
  // Emits the token from start_ to pos_ and moves start_ past it.
  void Emit(TokenType type) { EmitValue(type, std::string(in_.substr(start_, pos_ - start_))); }
  // Position, line and column come from the snapshot taken at start_, so a token that spans
  // newlines (a raw string) is placed where it begins; the column counts bytes from the line
  // start, starting at 0.
  void EmitValue(TokenType type, std::string val) {
    Token t;
    t.type = type;
    t.val = std::move(val);
    t.pos = start_;
    t.line = start_line_;
    t.col = static_cast<int>(start_ - start_line_begin_);
    tokens_.push_back(std::move(t));
    Ignore();
  }
  // Drops the text from start_ to pos_, keeping the line count.
  void Ignore() {
    // Newlines are counted only as start_ moves past them, so every byte, whether emitted or
    // dropped, must pass through Ignore or later line numbers drift.
    for (size_t i = start_; i < pos_; ++i) {
      if (in_[i] == '\n') {
        ++line_;
        line_begin_ = i + 1;
      }
    }
    start_ = pos_;
    start_line_ = line_;
    start_line_begin_ = line_begin_;
  }
  // The false return lets callers end a scan with "return Error(...)"; the kError token is placed
  // at start_.
  bool Error(std::string message) {
    EmitValue(TokenType::kError, std::move(message));
    return false;
  }

  // Returns '\0' at the end so callers can compare without a bounds check; a real NUL byte in the
  // input looks the same.
  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= in_.size(); }
  bool Accept(std::string_view valid) {
    if (!AtEnd() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // Scans text up to the next action. Returns false at the end of input.
  bool LexText() {
    // With no "{{" left, the rest of the input becomes one kText token (if non-empty) followed by
    // kEOF.
    size_t at = in_.find(kLeftDelim, pos_);
    if (at == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) Emit(TokenType::kText);
      EmitValue(TokenType::kEOF, "");
      return false;
    }
    // A "{{- " right after the text drops the blanks at the text's end: for "a  {{- x}}" the text
    // token is "a".
    bool trim = HasLeftTrimMarker(in_.substr(at + kLeftDelim.size()));
    size_t text_end = at;
    // Trimming stops at start_ and never reaches text that has already been emitted.
    if (trim) {
      while (text_end > start_ && IsSpace(in_[text_end - 1])) --text_end;
    }
    pos_ = text_end;
    // If the action sits at start_, or trimming removed every byte, no empty text token is
    // emitted.
    if (pos_ > start_) Emit(TokenType::kText);
    pos_ = at;
    // The trimmed blanks are dropped through Ignore, so their newlines still count.
    Ignore();
    return true;
  }

  // Scans one action starting at "{{". Returns false after an error.
  bool LexAction() {
    // after is the offset from "{{" to the action's content: 2, or 4 with a trim marker.
    size_t after = kLeftDelim.size();
    bool trim = HasLeftTrimMarker(in_.substr(pos_ + after));
    if (trim) after += kTrimMarkerLen;
    if (in_.substr(pos_ + after).starts_with(kLeftComment)) return LexComment(after);
    pos_ += kLeftDelim.size();
    Emit(TokenType::kLeftDelim);
    // The trim marker is consumed without a token, so the parser never sees it.
    if (trim) {
      pos_ += kTrimMarkerLen;
      Ignore();
    }
    return LexInsideAction();
  }

  bool LexComment(size_t after) {
    pos_ += after + kLeftComment.size();
    size_t end = in_.find(kRightComment, pos_);
    if (end == std::string_view::npos) return Error("unclosed comment");
    pos_ = end + kRightComment.size();
    bool trim = false;
    if (HasRightTrimMarker(in_.substr(pos_)) && in_.substr(pos_ + kTrimMarkerLen).starts_with(kRightDelim)) {
      trim = true;
      pos_ += kTrimMarkerLen;
    }
    if (!in_.substr(pos_).starts_with(kRightDelim)) return Error("comment ends before closing delimiter");
    pos_ += kRightDelim.size();
    // With " -}}" the blanks after the closing delimiter are dropped too, like the text trimmed
    // before an action.
    if (trim) {
      while (!AtEnd() && IsSpace(in_[pos_])) ++pos_;
    }
    // The whole comment and its trimmed blanks produce no token.
    Ignore();
    return true;
  }

  // 1 at "}}", 2 at " -}}", else 0.
  int AtRightDelim() const {
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) return 2;
    if (rest.starts_with(kRightDelim)) return 1;
    return 0;
  }

  bool LexInsideAction() {
    // Counts the '(' left open within this action only; reaching "}}" with a nonzero count is an
    // error, and so is a ')' that takes it below zero.
    int paren_depth = 0;
    while (true) {
      // The delimiter test comes before the blank test, so " -}}" is taken whole as a trimmed
      // close and not as a space followed by '-'.
      if (int delim = AtRightDelim(); delim != 0) {
        if (paren_depth != 0) return Error("unclosed left paren");
        // The blank and '-' are dropped so that the kRightDelim token starts at "}}".
        if (delim == 2) {
          pos_ += kTrimMarkerLen;
          Ignore();
        }
        pos_ += kRightDelim.size();
        Emit(TokenType::kRightDelim);
        // After a trimmed close the following blanks are dropped, so the next text token starts at
        // the first non-blank.
        if (delim == 2) {
          while (!AtEnd() && IsSpace(in_[pos_])) ++pos_;
          Ignore();
        }
        return true;
      }
      if (AtEnd()) return Error("unclosed action");
      char c = in_[pos_];
      if (IsSpace(c)) {
        LexSpace();
        continue;
      }
      // pos_ is now past c; the branches that need c in their token (numbers, identifiers, the
      // error) step back.
      ++pos_;
      switch (c) {
        case '=': Emit(TokenType::kAssign); continue;
        // ':' is valid only as part of ":="; a lone ':' ends the scan with an error.
        case ':':
          if (Peek() != '=') return Error("expected :=");
          ++pos_;
          Emit(TokenType::kDeclare);
          continue;
        case '|': Emit(TokenType::kPipe); continue;
        case '"':
          if (!LexQuoted('"', TokenType::kString, "unterminated quoted string")) return false;
          continue;
        case '`':
          if (!LexRawQuote()) return false;
          continue;
        case '\'':
          if (!LexQuoted('\'', TokenType::kCharConstant, "unterminated character constant")) return false;
          continue;
        case '$':
          if (!LexFieldOrVariable(TokenType::kVariable)) return false;
          continue;
        case '(':
          Emit(TokenType::kLeftParen);
          ++paren_depth;
          continue;
        case ')':
          if (--paren_depth < 0) return Error("unexpected right paren");
          Emit(TokenType::kRightParen);
          continue;
        default: break;
      }
      // A '.' that is not followed by a digit starts a field such as ".Name", or is dot on its
      // own; ".5" goes to LexNumber.
      if (c == '.' && !(Peek() >= '0' && Peek() <= '9')) {
        if (!LexFieldOrVariable(TokenType::kField)) return false;
        continue;
      }
      // Signs start numbers, so "-1" and "+2" are single kNumber tokens.
      if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        --pos_;
        if (!LexNumber()) return false;
        continue;
      }
      if (IsAlphaNumeric(c)) {
        --pos_;
        if (!LexIdentifier()) return false;
        continue;
      }
      // Other printable ASCII, such as ',', becomes a one-byte kChar token; the parser reads ","
      // in range declarations.
      if (c > 0x20 && c < 0x7f) {
        Emit(TokenType::kChar);
        continue;
      }
      // Steps back so the error's text and position point at the bad byte.
      --pos_;
      return Error("unrecognized character in action: " + CharName(in_, pos_));
    }
  }

  void LexSpace() {
    size_t count = 0;
    while (!AtEnd() && IsSpace(in_[pos_])) {
      ++pos_;
      ++count;
    }
    // A blank followed by "-}}" belongs to the closing delimiter.
    std::string_view last = in_.substr(pos_ - 1);
    if (HasRightTrimMarker(last) && last.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      --pos_;
      if (count == 1) return;
    }
    Emit(TokenType::kSpace);
  }

  // Bytes that may end a name or keyword; any other byte, as in "x#", makes the name an error.
  bool AtTerminator() const {
    if (AtEnd()) return true;
    char c = in_[pos_];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: break;
    }
    return in_.substr(pos_).starts_with(kRightDelim);
  }

  // After '$' or '.': a variable or field name, or "$" and "." alone.
  bool LexFieldOrVariable(TokenType type) {
    // With nothing after the '$' or '.', the token is "$" as kVariable or "." as kDot.
    if (AtTerminator()) {
      Emit(type == TokenType::kVariable ? TokenType::kVariable : TokenType::kDot);
      return true;
    }
    while (!AtEnd() && IsAlphaNumeric(in_[pos_])) ++pos_;
    // A name cut short by a byte that neither continues nor ends it is an error: ".a#" gives "bad
    // character U+0023 '#'".
    if (!AtTerminator()) return Error("bad character " + CharName(in_, pos_));
    Emit(type);
    return true;
  }

  // The caller stepped back, so word includes the first byte; "true" and "false" are not in the
  // keyword map but become kBool.
  bool LexIdentifier() {
    while (!AtEnd() && IsAlphaNumeric(in_[pos_])) ++pos_;
    if (!AtTerminator()) return Error("bad character " + CharName(in_, pos_));
    std::string_view word = in_.substr(start_, pos_ - start_);
    if (auto it = Keywords().find(word); it != Keywords().end()) {
      Emit(it->second);
    } else if (word == "true" || word == "false") {
      Emit(TokenType::kBool);
    } else {
      Emit(TokenType::kIdentifier);
    }
    return true;
  }

  // The rest of a quoted string or character constant up to its closing
  // quote; escapes are checked later, when the parser unquotes it.
  bool LexQuoted(char quote, TokenType type, const char* unterminated) {
    // A newline ends the token with an error, even after a backslash, so quoted strings stay on
    // one line; a backslash skips the next byte, so \" does not close the string.
    while (true) {
      if (AtEnd() || in_[pos_] == '\n') return Error(unterminated);
      char c = in_[pos_++];
      if (c == '\\') {
        if (AtEnd() || in_[pos_] == '\n') return Error(unterminated);
        ++pos_;
      } else if (c == quote) {
        break;
      }
    }
    Emit(type);
    return true;
  }

  bool LexRawQuote() {
    // Raw strings run to the next backquote, may span lines, and have no escapes.
    size_t end = in_.find('`', pos_);
    if (end == std::string_view::npos) return Error("unterminated raw quoted string");
    pos_ = end + 1;
    Emit(TokenType::kRawString);
    return true;
  }

  bool LexNumber() {
    // Accepts a loose superset of number syntax; the parser's ParseNumber checks the text
    // afterwards.
    Accept("+-");
    std::string_view digits = "0123456789_";
    // After "0x", "0o" or "0b" the digit set narrows; an 'e' exponent is taken only for decimal
    // and a 'p' exponent only for hex.
    bool decimal = true, hex = false;
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
        decimal = false;
        hex = true;
      } else if (Accept("oO")) {
        digits = "01234567_";
        decimal = false;
      } else if (Accept("bB")) {
        digits = "01_";
        decimal = false;
      }
    }
    AcceptRun(digits);
    // A fraction is accepted in any base here, e.g. "0b1.1", using the same digit set.
    if (Accept(".")) AcceptRun(digits);
    if (decimal && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (hex && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    // A number must end at a byte that cannot be in a name: "12ab" stops after "12", takes 'a',
    // and fails with text "12a".
    if (!AtEnd() && IsAlphaNumeric(in_[pos_])) {
      ++pos_;
      return Error(qor::Format("bad number syntax: %q", in_.substr(start_, pos_ - start_)));
    }
    Emit(TokenType::kNumber);
    return true;
  }

  // in_ only views the input, which must stay alive during Run; token values are copied out as
  // strings.
  std::string_view in_;
  size_t pos_ = 0;
  size_t start_ = 0;
  // Lines count from 1; line_begin_ is the offset just after the last newline before start_, which
  // makes columns start at 0.
  int line_ = 1;
  size_t line_begin_ = 0;
  // The line and line start of the token at start_, taken in Ignore and read by EmitValue.
  int start_line_ = 1;
  size_t start_line_begin_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

// A new Lexer for each call, so no state carries over between inputs.
std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

// The form a token takes in "unexpected ..." messages: keywords in angle brackets, errors as their
// message, and other values quoted.
std::string TokenText(const Token& t) {
  switch (t.type) {
    case TokenType::kEOF: return "EOF";
    case TokenType::kError: return t.val;
    case TokenType::kBlock:
    case TokenType::kBreak:
    case TokenType::kContinue:
    case TokenType::kDefine:
    case TokenType::kElse:
    case TokenType::kEnd:
    case TokenType::kIf:
    case TokenType::kNil:
    case TokenType::kRange:
    case TokenType::kTemplate:
    case TokenType::kWith: return "<" + t.val + ">";
    default: break;
  }
  // Long values are cut: a 12-byte token shows its first 10 bytes followed by "...".
  if (t.val.size() > 10) return qor::Format("%q...", std::string_view(t.val).substr(0, 10));
  return qor::Format("%q", t.val);
}

}  // namespace qor::tmpl::internal
