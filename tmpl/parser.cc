// The parser of the template language: a recursive descent over the tokens
// of the lexer that builds one tree per template (the text itself and every
// define and block in it). Errors stop the parse; the parser reports them as
// "template: NAME:LINE: message".
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "core/format.h"
#include "tmpl/internal.h"

namespace qor::tmpl::internal {
namespace {

// Thrown inside the parser only; ParseText turns it into a Status.
struct ParseError {
  // Holds the finished text, already prefixed by Fail with "template: NAME:LINE:".
  std::string message;
};

// ---- Literals ------------------------------------------------------------

int HexDigit(char c) {
  // -1 for a byte that is not a hex digit; ParseMagnitude also uses it for smaller bases by
  // rejecting digits >= base.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one escape after a backslash at s[*i] (pointing after the
// backslash). quote is the enclosing quote character.
bool ReadEscape(std::string_view s, size_t* i, char quote, uint32_t* rune, bool* is_byte) {
  // *i must point just past the backslash; on success it points past the whole escape.
  if (*i >= s.size()) return false;
  char c = s[(*i)++];
  *is_byte = false;
  switch (c) {
    case 'a': *rune = '\a'; return true;
    case 'b': *rune = '\b'; return true;
    case 'f': *rune = '\f'; return true;
    case 'n': *rune = '\n'; return true;
    case 'r': *rune = '\r'; return true;
    case 't': *rune = '\t'; return true;
    case 'v': *rune = '\v'; return true;
    case '\\': *rune = '\\'; return true;
    // A quote escape is valid only for the enclosing quote: \' fails inside a double-quoted
    // string, and \" fails in a character constant.
    case '\'':
    case '"':
      if (c != quote) return false;
      *rune = static_cast<unsigned char>(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        if (*i >= s.size() || HexDigit(s[*i]) < 0) return false;
        v = v * 16 + HexDigit(s[(*i)++]);
      }
      if (c != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) return false;
      *rune = v;
      *is_byte = c == 'x';
      return true;
    }
    default:
      // An octal escape is exactly three digits: \101 is 65, and values above 255 such as \400
      // fail.
      if (c >= '0' && c <= '7') {
        uint32_t v = c - '0';
        for (int k = 0; k < 2; ++k) {
          if (*i >= s.size() || s[*i] < '0' || s[*i] > '7') return false;
          v = v * 8 + (s[(*i)++] - '0');
        }
        if (v > 255) return false;
        *rune = v;
        *is_byte = true;
        return true;
      }
      return false;
  }
}

// The text of a quoted or raw string token; false on a bad escape.
bool Unquote(std::string_view quoted, std::string* out) {
  out->clear();
  // Both quotes must be present; fewer than 2 bytes cannot hold them.
  if (quoted.size() < 2) return false;
  // Raw strings keep their content as written, minus carriage returns, so CRLF line ends become
  // LF.
  if (quoted.front() == '`') {
    for (char c : quoted.substr(1, quoted.size() - 2)) {
      if (c != '\r') *out += c;
    }
    return true;
  }
  // Only double-quoted strings get here; the first and last bytes are the quotes the lexer
  // matched.
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\') {
      *out += body[i++];
      continue;
    }
    ++i;
    uint32_t r;
    bool is_byte;
    if (!ReadEscape(body, &i, '"', &r, &is_byte)) return false;
    if (is_byte) {
      *out += static_cast<char>(r);
    } else {
      AppendUTF8(out, r);
    }
  }
  return true;
}

// The code point of a character constant such as 'a', '\n' or 'é'; an
// error text, or "" on success.
std::string UnquoteChar(std::string_view quoted, uint32_t* rune) {
  // 'a' is the shortest valid form, at three bytes.
  if (quoted.size() < 3) return "invalid syntax";
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  size_t i = 0;
  // The body is one escape or one UTF-8 character, and i must end exactly at the body's end, so
  // 'ab' is malformed.
  if (body[0] == '\\') {
    i = 1;
    bool is_byte;
    if (!ReadEscape(body, &i, '\'', rune, &is_byte)) return "invalid syntax";
  } else {
    int len = DecodeUTF8(body, 0, rune);
    // A length of 0 from DecodeUTF8 is taken as a character that cannot be decoded.
    if (len == 0) return "invalid syntax";
    i = len;
  }
  if (i != body.size()) return "malformed character constant: " + std::string(quoted);
  return "";
}

// Reads an unsigned magnitude in the given base; false on overflow or a bad
// digit.
bool ParseMagnitude(std::string_view digits, int base, uint64_t* out) {
  // Underscores are skipped as separators; a run of underscores alone has no digit and fails
  // through any.
  if (digits.empty()) return false;
  uint64_t v = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    // Checked before each step so that v * base + d stays within 64 bits: 18446744073709551615
    // parses, and one more fails.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
    any = true;
  }
  *out = v;
  return any;
}

// Fills the number fields from the text; returns an error text or "".
std::string ParseNumber(const Token& token, NumberNode* n) {
  const std::string& text = token.val;
  // A character constant gives its code point to all three fields: 'a' is 97 as int, uint and
  // float.
  if (token.type == TokenType::kCharConstant) {
    uint32_t r;
    if (std::string err = UnquoteChar(text, &r); !err.empty()) return err;
    n->is_int = n->is_uint = true;
    n->int_value = r;
    n->uint_value = r;
    n->float_value = r;
    return "";
  }
  std::string_view body = text;
  bool negative = false;
  // The sign is removed here and applied after the magnitude is read, so the magnitude decides
  // overflow.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = body;
  // A 0x, 0o or 0b prefix sets the base, and digits then skips the prefix.
  if (body.size() >= 2 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X')
      base = 16;
    else if (p == 'o' || p == 'O')
      base = 8;
    else if (p == 'b' || p == 'B')
      base = 2;
    if (base != 10) digits = body.substr(2);
  }
  // Float forms are hex with '.' or a 'p' exponent, or decimal with '.', 'e' or 'E'; octal and
  // binary never become floats.
  bool looks_float = base == 16 ? digits.find_first_of(".pP") != std::string_view::npos
                                : (base == 10 && body.find_first_of(".eE") != std::string_view::npos);
  if (looks_float) {
    // strtod reads the whole text, sign and prefix included, once underscores are removed:
    // "1_000.5" becomes 1000.5.
    std::string clean;
    for (char c : text) {
      if (c != '_') clean += c;
    }
    errno = 0;
    char* end = nullptr;
    double f = std::strtod(clean.c_str(), &end);
    // The whole cleaned text must be read with no range error; "1e999" sets ERANGE and fails.
    if (end != clean.c_str() + clean.size() || clean.empty() || errno == ERANGE) {
      return qor::Format("illegal number syntax: %q", text);
    }
    n->is_float = true;
    n->float_value = f;
    // An integral float within int64 is also an int: "2.0" gives int 2, while 2^63 is excluded by
    // the strict upper bound.
    if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
      n->is_int = true;
      n->int_value = static_cast<int64_t>(f);
    }
    return "";
  }
  // A leading zero alone means octal, as in "017".
  if (base == 10 && digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  uint64_t mag;
  // On failure the digits are checked again, to tell a well-formed number that overflows from one
  // with a bad digit.
  if (!ParseMagnitude(digits, base, &mag)) {
    bool digits_ok = !digits.empty();
    for (char c : digits) {
      int d = HexDigit(c);
      if (c != '_' && (d < 0 || d >= base)) digits_ok = false;
    }
    if (digits_ok) return qor::Format("integer overflow: %q", text);
    return qor::Format("illegal number syntax: %q", text);
  }
  if (negative) {
    // A negative magnitude may reach 2^63, which is INT64_MIN; that case is assigned directly
    // because negating it as int64 would overflow.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return qor::Format("integer overflow: %q", text);
    n->is_int = true;
    n->int_value = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    // A non-negative value is always a uint and also an int when it fits int64, so 2^63 is uint
    // only; a negative value is int only.
    n->is_uint = true;
    n->uint_value = mag;
    if (mag <= static_cast<uint64_t>(INT64_MAX)) {
      n->is_int = true;
      n->int_value = static_cast<int64_t>(mag);
    }
  }
  // float_value follows int_value when there is one, otherwise the uint magnitude.
  n->float_value = n->is_int ? static_cast<double>(n->int_value) : static_cast<double>(mag);
  return "";
}

// ---- Parser --------------------------------------------------------------

class Parser {
 public:
  // has_function_ is held by reference, so the function passed in must outlive the Parser.
  Parser(const std::string& name, std::vector<Token> tokens,
         const std::function<bool(std::string_view)>& has_function)
      : name_(name), tokens_(std::move(tokens)), has_function_(has_function) {}

  // At each "{{" the cursor is saved and the next non-space token is checked for define; if it is
  // something else, the cursor is restored and the action is parsed as usual.
  std::vector<std::shared_ptr<const Tree>> Run() {
    auto root = std::make_unique<ListNode>();
    vars_ = {"$"};
    while (Peek().type != TokenType::kEOF) {
      if (Peek().type == TokenType::kLeftDelim) {
        size_t mark = cur_;
        Next();
        if (NextNonSpace().type == TokenType::kDefine) {
          ParseDefinition();
          continue;
        }
        cur_ = mark;
      }
      std::unique_ptr<Node> n = TextOrAction();
      // {{end}} and {{else}} are valid only where ItemList reads them, so at the top level they
      // are errors.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Fail("unexpected " + n->String());
      }
      root->nodes.push_back(std::move(n));
    }
    // The main template is added after every define in it, so with a define of the same name, Add
    // keeps whichever of the two is not blank.
    Add(name_, std::move(root));
    return std::move(trees_);
  }

 private:
  // ---- Tokens

  // Error texts name the line of the furthest token looked at.
  const Token& Peek() {
    // Past the end, the last token is returned; Lex always ends the list with kEOF or kError, so
    // reads never leave the vector.
    const Token& t = tokens_[std::min(cur_, tokens_.size() - 1)];
    // last_line_ only grows, so errors name the furthest line read, not the line of the construct
    // being parsed.
    last_line_ = std::max(last_line_, t.line);
    return t;
  }
  const Token& Next() {
    const Token& t = Peek();
    if (cur_ < tokens_.size()) ++cur_;
    return t;
  }
  // After NextNonSpace this returns to the non-space token, since the skipped spaces come before
  // it.
  void Backup() {
    if (cur_ > 0) --cur_;
  }
  const Token& NextNonSpace() {
    while (Peek().type == TokenType::kSpace) Next();
    return Next();
  }
  const Token& PeekNonSpace() {
    while (Peek().type == TokenType::kSpace) Next();
    return Peek();
  }

  // Every parse error unwinds through this throw to ParseText; nodes built so far are freed by
  // their unique_ptrs.
  [[noreturn]] void Fail(const std::string& message) {
    throw ParseError{qor::Format("template: %s:%d: %s", name_, last_line_, message)};
  }
  [[noreturn]] void Unexpected(const Token& t, const std::string& context) {
    // A lexer error shows its own message; if the action began on an earlier line, its start is
    // added, as in "unclosed action started at NAME:LINE".
    if (t.type == TokenType::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = qor::Format(" in action started at %s:%d", name_, action_line_);
        // For messages already ending in " action", " in action" is cut from the suffix so the
        // word is not repeated.
        if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Fail(t.val + extra);
    }
    Fail(qor::Format("unexpected %s in %s", TokenText(t), context));
  }
  const Token& Expect(TokenType type, const std::string& context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  template <typename N>
  std::unique_ptr<N> At(std::unique_ptr<N> n, const Token& t) {
    n->line = t.line;
    n->col = t.col;
    return n;
  }

  // Guards the recursion of nested parentheses and control actions.
  struct Depth {
    explicit Depth(Parser* p) : p_(p) {
      if (++p_->depth_ > kMaxParseDepth) p_->Fail("max nesting depth exceeded");
    }
    ~Depth() { --p_->depth_; }
    Parser* p_;
  };

  // ---- Templates

  void Add(const std::string& name, std::unique_ptr<ListNode> root) {
    // Trees keep the order in which their names first appear; a name seen again is handled here.
    for (auto& t : trees_) {
      if (t->name == name) {
        // A blank redefinition keeps the tree that exists; a non-blank one replaces a blank tree,
        // and two non-blank trees fail.
        if (IsEmptyTree(*root)) return;
        if (!IsEmptyTree(*t->root)) Fail(qor::Format("multiple definition of template %q", name));
        // A new Tree is made instead of changing the old root, since trees_ holds pointers to
        // const Tree.
        auto replaced = std::make_shared<Tree>();
        replaced->name = name;
        replaced->parse_name = name_;
        replaced->root = std::move(root);
        t = std::move(replaced);
        return;
      }
    }
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->parse_name = name_;
    tree->root = std::move(root);
    trees_.push_back(std::move(tree));
  }

  // {{define "name"}} ... {{end}}, after the keyword.
  void ParseDefinition() {
    const std::string context = "define clause";
    // Entered with the cursor just past the define keyword.
    const Token& name_tok = NextNonSpace();
    if (name_tok.type != TokenType::kString && name_tok.type != TokenType::kRawString) {
      Unexpected(name_tok, context);
    }
    std::string name;
    if (!Unquote(name_tok.val, &name)) Fail("invalid syntax");
    Expect(TokenType::kRightDelim, context);
    ParseBody(name, context);
  }

  // The list of a define or block up to its {{end}}; a body has its own
  // variables and is outside any range.
  void ParseBody(const std::string& name, const std::string& context) {
    // Variables and range depth are saved and reset around the body, so a body cannot see $x
    // declared outside it, and {{break}} in a block body fails even inside a range.
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    auto [list, end] = ItemList();
    // The body must end with {{end}}; an {{else}} here is an error.
    if (end->type != NodeType::kEnd) Fail(qor::Format("unexpected %s in %s", end->String(), context));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    // The body's tree is added after any define or block nested inside it.
    Add(name, std::move(list));
  }

  // Nodes up to an {{end}} or {{else}}, which is returned with the list.
  std::pair<std::unique_ptr<ListNode>, std::unique_ptr<Node>> ItemList() {
    // Each list counts as one nesting level, so long nested if or range chains hit the depth
    // limit.
    Depth depth(this);
    auto list = At(std::make_unique<ListNode>(), PeekNonSpace());
    while (PeekNonSpace().type != TokenType::kEOF) {
      std::unique_ptr<Node> n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    // Reaching EOF before {{end}} or {{else}} fails; Fail never returns, so no return is needed.
    Fail("unexpected EOF");
  }

  std::unique_ptr<Node> TextOrAction() {
    // Text becomes a TextNode and "{{" starts an action; any other token at this level is
    // unexpected.
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kText: {
        auto n = At(std::make_unique<TextNode>(), t);
        n->text = t.val;
        return n;
      }
      case TokenType::kLeftDelim: {
        // The line of this "{{" stays set while its action is parsed, so Unexpected can say where
        // an unclosed action began; nested actions set their own and restore it.
        int saved = action_line_;
        action_line_ = t.line;
        std::unique_ptr<Node> n = Action();
        action_line_ = saved;
        return n;
      }
      default: Unexpected(t, "input");
    }
  }

  std::unique_ptr<Node> Action() {
    // Keywords select a control; any other token is pushed back and read as a pipeline.
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kBlock: return BlockControl();
      case TokenType::kBreak: return BreakOrContinue(t, NodeType::kBreak, "{{break}}");
      case TokenType::kContinue: return BreakOrContinue(t, NodeType::kContinue, "{{continue}}");
      case TokenType::kElse: return ElseControl();
      case TokenType::kEnd: {
        // {{end}} is returned as a node for ItemList to recognise, and it must be followed
        // directly by "}}".
        auto n = At(std::make_unique<LeafNode>(NodeType::kEnd), t);
        Expect(TokenType::kRightDelim, "end");
        return n;
      }
      case TokenType::kIf: return Control(NodeType::kIf, t, "if");
      case TokenType::kRange: return Control(NodeType::kRange, t, "range");
      case TokenType::kTemplate: return TemplateControl();
      case TokenType::kWith: return Control(NodeType::kWith, t, "with");
      default: break;
    }
    Backup();
    auto n = At(std::make_unique<ActionNode>(), Peek());
    n->pipe = Pipeline("command", TokenType::kRightDelim);
    return n;
  }

  std::unique_ptr<Node> BreakOrContinue(const Token& t, NodeType type, const std::string& what) {
    const Token& next = NextNonSpace();
    if (next.type != TokenType::kRightDelim) Unexpected(next, what);
    // range_depth_ counts the ranges that enclose this point in the current body; the check comes
    // after the closing "}}" is read.
    if (range_depth_ == 0) Fail(what + " outside {{range}}");
    return At(std::make_unique<LeafNode>(type), t);
  }

  std::unique_ptr<Node> ElseControl() {
    const Token& peek = PeekNonSpace();
    // "{{else if ...}}" and "{{else with ...}}" leave the keyword pending
    // for the enclosing control, which treats it as a nested one.
    if (peek.type == TokenType::kIf || peek.type == TokenType::kWith) {
      // The else node takes the position of the if or with keyword, which is not consumed; Control
      // reads it with Next.
      return At(std::make_unique<LeafNode>(NodeType::kElse), peek);
    }
    // A plain else must be followed directly by "}}".
    const Token& t = Expect(TokenType::kRightDelim, "else");
    return At(std::make_unique<LeafNode>(NodeType::kElse), t);
  }

  std::unique_ptr<Node> Control(NodeType type, const Token& keyword, const std::string& context) {
    Depth depth(this);
    // Names declared in the pipeline or the body go out of scope when the control ends, as vars_
    // is cut back to its size on entry.
    size_t vars_mark = vars_.size();
    auto n = At(std::make_unique<BranchNode>(type), keyword);
    n->pipe = Pipeline(context, TokenType::kRightDelim);
    // Only the main list is inside the range; in the else list of a range, {{break}} fails.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = ItemList();
    if (type == NodeType::kRange) --range_depth_;
    n->list = std::move(list);
    if (next->type == NodeType::kElse) {
      // Peek is enough because ElseControl already skipped the spaces. The nested if parses its
      // own pipeline, body and the shared {{end}}, so "{{if a}}x{{else if b}}y{{end}}" needs a
      // single {{end}}.
      if (type == NodeType::kIf && Peek().type == TokenType::kIf) {
        const Token& kw = Next();
        n->else_list = At(std::make_unique<ListNode>(), kw);
        n->else_list->nodes.push_back(Control(NodeType::kIf, kw, "if"));
      } else if (type == NodeType::kWith && Peek().type == TokenType::kWith) {
        const Token& kw = Next();
        n->else_list = At(std::make_unique<ListNode>(), kw);
        n->else_list->nodes.push_back(Control(NodeType::kWith, kw, "with"));
      } else {
        auto [else_list, end] = ItemList();
        // The list after a plain else must end in {{end}}; a second {{else}} fails.
        if (end->type != NodeType::kEnd) Fail("expected end; found " + end->String());
        n->else_list = std::move(else_list);
      }
    }
    vars_.resize(vars_mark);
    return n;
  }

  std::string TemplateName(const Token& t, const std::string& context) {
    // The name must be a string literal; no expression can compute it.
    if (t.type != TokenType::kString && t.type != TokenType::kRawString) Unexpected(t, context);
    std::string name;
    if (!Unquote(t.val, &name)) Fail("invalid syntax");
    return name;
  }

  std::unique_ptr<Node> TemplateControl() {
    const std::string context = "template clause";
    const Token& t = NextNonSpace();
    auto n = At(std::make_unique<TemplateNode>(), t);
    n->name = TemplateName(t, context);
    // "{{template "x"}}" has no pipe; if something else follows the name, that token is pushed
    // back for Pipeline.
    if (NextNonSpace().type != TokenType::kRightDelim) {
      Backup();
      // Variables declared here stay in scope, as in any action.
      n->pipe = Pipeline(context, TokenType::kRightDelim);
    }
    return n;
  }

  // "{{block "name" pipe}}body{{end}}" defines the template from its body and also becomes a call
  // to it with the pipe; unlike template, the pipe is required.
  std::unique_ptr<Node> BlockControl() {
    const std::string context = "block clause";
    const Token& t = NextNonSpace();
    auto n = At(std::make_unique<TemplateNode>(), t);
    n->name = TemplateName(t, context);
    n->pipe = Pipeline(context, TokenType::kRightDelim);
    ParseBody(n->name, context);
    return n;
  }

  // ---- Pipelines

  std::unique_ptr<PipeNode> Pipeline(const std::string& context, TokenType end) {
    // Reads optional declarations, then commands up to end, which is "}}" for actions and ")" for
    // parenthesised pipelines.
    Depth depth(this);
    auto pipe = At(std::make_unique<PipeNode>(), PeekNonSpace());
    // Declarations: "$x :=", "$x =", or in a range "$i, $v :=". The
    // variables come into scope after the pipeline, so "$x := $x" refers to
    // an earlier $x.
    std::vector<std::string> names;
    bool declares = false;
    while (PeekNonSpace().type == TokenType::kVariable) {
      // The mark lets the loop rewind when the variable turns out to be an operand and not a
      // declaration.
      size_t mark = cur_;
      const Token& v = Next();
      const Token& after = PeekNonSpace();
      if (after.type == TokenType::kAssign || after.type == TokenType::kDeclare) {
        NextNonSpace();
        // "$x.y := ..." is refused: only plain variables can be declared or assigned.
        if (v.val.find('.') != std::string::npos) Unexpected(v, context);
        names.push_back(v.val);
        pipe->is_assign = after.type == TokenType::kAssign;
        // Assignment with "=" needs every named variable to be in scope already; ":=" adds them
        // only after the pipeline.
        if (pipe->is_assign) {
          for (const auto& n : names) {
            if (!HasVar(n)) Fail(qor::Format("undefined variable %q", n));
          }
        }
        declares = true;
        break;
      }
      // The comma is a kChar token from the lexer; only range accepts two names, as in "$i, $v
      // :=".
      if (after.type == TokenType::kChar && after.val == ",") {
        if (context != "range" || !names.empty()) Fail(qor::Format("too many declarations in %s", context));
        NextNonSpace();
        names.push_back(v.val);
        if (PeekNonSpace().type != TokenType::kVariable) Fail("range can only initialize variables");
        continue;
      }
      // A variable after a comma must be followed by := or =.
      if (!names.empty()) Fail("range can only initialize variables");
      // No declaration: the variable is read again as the first operand.
      cur_ = mark;
      break;
    }
    if (declares) pipe->decl = names;
    while (true) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        // Names are added after CheckPipeline, so a failing pipeline declares nothing; they stay
        // until Control cuts vars_ back or the body ends.
        if (!pipe->is_assign) vars_.insert(vars_.end(), pipe->decl.begin(), pipe->decl.end());
        return pipe;
      }
      switch (t.type) {
        case TokenType::kBool:
        case TokenType::kCharConstant:
        case TokenType::kDot:
        case TokenType::kField:
        case TokenType::kIdentifier:
        case TokenType::kNumber:
        case TokenType::kNil:
        case TokenType::kRawString:
        case TokenType::kString:
        case TokenType::kVariable:
        case TokenType::kLeftParen:
          // Each token that can start an operand is pushed back for Command; any other, such as a
          // stray kChar, goes to Unexpected.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(t, context);
      }
    }
  }

  void CheckPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) Fail("missing value for " + context);
    // Only the first command may start with a literal: "a | 3" has nothing to call.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      // args[0] exists because Command fails on an empty command.
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        // Stages count from 1, so "a | 3" reports stage 2.
        case NodeType::kString: Fail(qor::Format("non executable command in pipeline stage %d", i + 1));
        default: break;
      }
    }
  }

  std::unique_ptr<CommandNode> Command() {
    // Reads operands until "|", "}}" or ")"; "|" is consumed, and the closing token is pushed back
    // for Pipeline to see.
    auto cmd = At(std::make_unique<CommandNode>(), PeekNonSpace());
    while (true) {
      // Called for its side effect: it consumes the spaces before the next operand.
      PeekNonSpace();
      if (std::unique_ptr<Node> operand = Operand()) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      // A kSpace between operands means another argument follows; any other token ends the
      // command.
      if (t.type == TokenType::kSpace) continue;
      if (t.type == TokenType::kRightDelim || t.type == TokenType::kRightParen) {
        Backup();
      } else if (t.type != TokenType::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Fail("empty command");
    return cmd;
  }

  std::unique_ptr<Node> Operand() {
    // A term followed directly by field tokens becomes a longer path: ".a.b" extends a field,
    // "$x.y" a variable, and "f.y" or "(p).y" becomes a ChainNode.
    std::unique_ptr<Node> node = Term();
    if (!node) return nullptr;
    if (Peek().type != TokenType::kField) return node;
    std::vector<std::string> fields;
    const Token& first = Peek();
    int line = first.line, col = first.col;
    while (Peek().type == TokenType::kField) fields.push_back(Next().val.substr(1));
    switch (node->type) {
      case NodeType::kField: {
        auto* f = static_cast<FieldNode*>(node.get());
        f->idents.insert(f->idents.end(), fields.begin(), fields.end());
        return node;
      }
      case NodeType::kVariable: {
        auto* v = static_cast<VariableNode*>(node.get());
        v->idents.insert(v->idents.end(), fields.begin(), fields.end());
        return node;
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      // Literals and "." cannot take fields.
      case NodeType::kDot: Fail(qor::Format("unexpected . after term %q", node->String()));
      default: {
        auto chain = std::make_unique<ChainNode>();
        chain->line = line;
        chain->col = col;
        chain->node = std::move(node);
        chain->fields = std::move(fields);
        return chain;
      }
    }
  }

  // Inner declarations are appended to vars_, so a name may appear twice, and any copy counts.
  bool HasVar(const std::string& name) const {
    for (const auto& v : vars_) {
      if (v == name) return true;
    }
    return false;
  }

  std::unique_ptr<Node> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kIdentifier: {
        // Function names are checked while parsing through has_function_, so an unknown name fails
        // here.
        if (!has_function_(t.val)) Fail(qor::Format("function %q not defined", t.val));
        auto n = At(std::make_unique<IdentifierNode>(), t);
        n->name = t.val;
        return n;
      }
      case TokenType::kDot: return At(std::make_unique<LeafNode>(NodeType::kDot), t);
      case TokenType::kNil: return At(std::make_unique<LeafNode>(NodeType::kNil), t);
      case TokenType::kVariable: {
        auto n = At(std::make_unique<VariableNode>(), t);
        n->idents.push_back(t.val);
        // Variables must be declared earlier in scope; "$" is always present.
        if (!HasVar(t.val)) Fail(qor::Format("undefined variable %q", t.val));
        return n;
      }
      case TokenType::kField: {
        auto n = At(std::make_unique<FieldNode>(), t);
        n->idents.push_back(t.val.substr(1));
        return n;
      }
      case TokenType::kBool: {
        auto n = At(std::make_unique<BoolNode>(), t);
        // The lexer makes kBool only from "true" and "false".
        n->value = t.val == "true";
        return n;
      }
      case TokenType::kCharConstant:
      case TokenType::kNumber: {
        auto n = At(std::make_unique<NumberNode>(), t);
        n->text = t.val;
        // Number syntax is checked here, so "1e999" or an overflowing integer fails at parse time.
        if (std::string err = ParseNumber(t, n.get()); !err.empty()) Fail(err);
        return n;
      }
      case TokenType::kLeftParen: {
        // Ends at ")" and is placed at the "(" token; the lexer has already checked that
        // parentheses balance within the action.
        std::unique_ptr<PipeNode> pipe = Pipeline("parenthesized pipeline", TokenType::kRightParen);
        pipe->line = t.line;
        pipe->col = t.col;
        return pipe;
      }
      case TokenType::kString:
      case TokenType::kRawString: {
        auto n = At(std::make_unique<StringNode>(), t);
        // quoted keeps the source form for String(), and text the decoded value.
        n->quoted = t.val;
        if (!Unquote(t.val, &n->text)) Fail("invalid syntax");
        return n;
      }
      // A token that cannot start a term is pushed back, and nullptr tells Command to stop reading
      // operands.
      default: Backup(); return nullptr;
    }
  }

  std::string name_;
  std::vector<Token> tokens_;
  const std::function<bool(std::string_view)>& has_function_;
  // Index of the next token; Peek clamps it to the last token.
  size_t cur_ = 0;
  int last_line_ = 1;
  // 0 means no action is open, and Unexpected then adds no location.
  int action_line_ = 0;
  int range_depth_ = 0;
  int depth_ = 0;
  // Names in scope, in order of declaration, with "$" first; each define or block body starts
  // afresh.
  std::vector<std::string> vars_;
  // One tree per distinct name; the main template comes last unless a define already took its
  // name.
  std::vector<std::shared_ptr<const Tree>> trees_;
};

}  // namespace

// ---- Node texts ------------------------------------------------------------

std::string ListNode::String() const {
  std::string out;
  // Children are joined with nothing between them.
  for (const auto& n : nodes) out += n->String();
  return out;
}

// Text is shown quoted, not as it appears in the template.
std::string TextNode::String() const { return qor::Format("%q", text); }

std::string PipeNode::String() const {
  std::string out;
  for (size_t i = 0; i < decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += decl[i];
  }
  // Declarations {"$i", "$v"} made with := give "$i, $v := ".
  if (!decl.empty()) out += is_assign ? " = " : " := ";
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    out += cmds[i]->String();
  }
  return out;
}

std::string ActionNode::String() const { return "{{" + pipe->String() + "}}"; }

std::string BranchNode::String() const {
  // Any type other than if or range is printed as "with".
  std::string name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  std::string out = "{{" + name + " " + pipe->String() + "}}" + list->String();
  // An else-if chain prints as {{else}} followed by the nested {{if}} with its own {{end}}.
  if (else_list) out += "{{else}}" + else_list->String();
  return out + "{{end}}";
}

std::string TemplateNode::String() const {
  // With no pipe this gives the form {{template "x"}}.
  if (!pipe) return qor::Format("{{template %q}}", name);
  return qor::Format("{{template %q %s}}", name, pipe->String());
}

std::string LeafNode::String() const {
  switch (type) {
    case NodeType::kBreak: return "{{break}}";
    case NodeType::kContinue: return "{{continue}}";
    case NodeType::kElse: return "{{else}}";
    case NodeType::kEnd: return "{{end}}";
    case NodeType::kDot: return ".";
    case NodeType::kNil: return "nil";
    // Leaf types not listed print as an empty string.
    default: return "";
  }
}

std::string CommandNode::String() const {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    // A pipeline used as an argument is wrapped in parentheses again, so the printed text parses
    // back the same way.
    if (args[i]->type == NodeType::kPipe) {
      out += '(';
      out += args[i]->String();
      out += ')';
    } else {
      out += args[i]->String();
    }
  }
  return out;
}

std::string FieldNode::String() const {
  std::string out;
  // Each ident gets a leading '.', so {"a", "b"} gives ".a.b".
  for (const auto& id : idents) out += "." + id;
  return out;
}

std::string ChainNode::String() const {
  std::string out;
  if (node->type == NodeType::kPipe) {
    out += '(';
    out += node->String();
    out += ')';
  } else {
    out = node->String();
  }
  for (const auto& f : fields) out += "." + f;
  return out;
}

std::string VariableNode::String() const {
  std::string out;
  // The first ident is the variable with its '$', so {"$x", "y"} gives "$x.y".
  for (size_t i = 0; i < idents.size(); ++i) {
    if (i > 0) out += ".";
    out += idents[i];
  }
  return out;
}

bool IsEmptyTree(const ListNode& root) {
  // A tree is empty when it holds only text nodes made of blanks; any action makes it non-empty,
  // and a list with no nodes is empty.
  for (const auto& n : root.nodes) {
    if (n->type != NodeType::kText) return false;
    for (char c : static_cast<const TextNode&>(*n).text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
  }
  return true;
}

Result<std::vector<std::shared_ptr<const Tree>>> ParseText(
    const std::string& name, std::string_view text,
    const std::function<bool(std::string_view)>& has_function) {
  try {
    // Lexing finishes before parsing starts; lexer errors reach the parser as kError tokens and
    // surface through Unexpected.
    return Parser(name, Lex(text), has_function).Run();
  } catch (const ParseError& e) {
    // Only ParseError is caught; any other exception passes through.
    return Status::Error(e.message);
  }
}

}  // namespace qor::tmpl::internal
