// Internals of the template engine shared by its source files: the tokens of
// the lexer, the parse tree, value printing and the built-in functions. Not
// for use outside tmpl/: everything else sees tmpl/template.h only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "core/unicode.h"
#include "tmpl/template.h"

namespace qor::tmpl::internal {

// ---- Lexer ----------------------------------------------------------------

enum class TokenType {
  kError,  // val holds the message
  kEOF,
  kText,        // plain text outside actions
  kLeftDelim,   // "{{" (a trim marker is consumed with it)
  kRightDelim,  // "}}"
  kSpace,       // a run of blanks inside an action
  kAssign,      // =
  kDeclare,     // :=
  kPipe,        // |
  kLeftParen,
  kRightParen,
  kChar,  // any other printable ASCII character, such as ','
  kCharConstant,
  kNumber,
  kString,     // "quoted", with its quotes
  kRawString,  // `raw`, with its quotes
  kBool,
  kField,       // .Name
  kVariable,    // $ or $name
  kIdentifier,  // a function name
  kDot,
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  TokenType type = TokenType::kEOF;
  std::string val;
  size_t pos = 0;  // byte offset in the text
  int line = 1;    // 1-based line of pos
  int col = 0;     // byte offset of pos within its line
};

// Splits text into tokens. The list always ends with kEOF or kError.
std::vector<Token> Lex(std::string_view text);

// How a token reads in error texts: "EOF", "<if>", "\"abc\"".
std::string TokenText(const Token& t);

// ---- Parse tree -----------------------------------------------------------

enum class NodeType {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kChain,
  kIdentifier,
  kVariable,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  // Only while parsing: the {{else}} and {{end}} that close a list.
  kElse,
  kEnd,
};

struct Node {
  explicit Node(NodeType t) : type(t) {}
  virtual ~Node() = default;
  // The node as template source, for error texts.
  virtual std::string String() const = 0;

  NodeType type;
  int line = 1;
  int col = 0;
};

struct ListNode : Node {
  ListNode() : Node(NodeType::kList) {}
  std::string String() const override;
  std::vector<std::unique_ptr<Node>> nodes;
};

struct TextNode : Node {
  TextNode() : Node(NodeType::kText) {}
  std::string String() const override;
  std::string text;
};

struct CommandNode;

struct PipeNode : Node {
  PipeNode() : Node(NodeType::kPipe) {}
  std::string String() const override;
  bool is_assign = false;         // "$x = ..." rather than "$x := ..."
  std::vector<std::string> decl;  // the declared variables, "$x"
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode() : Node(NodeType::kAction) {}
  std::string String() const override;
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
  explicit BranchNode(NodeType t) : Node(t) {}
  std::string String() const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode : Node {
  TemplateNode() : Node(NodeType::kTemplate) {}
  std::string String() const override;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct LeafNode : Node {
  explicit LeafNode(NodeType t) : Node(t) {}
  std::string String() const override;
};

struct CommandNode : Node {
  CommandNode() : Node(NodeType::kCommand) {}
  std::string String() const override;
  std::vector<std::unique_ptr<Node>> args;
};

// .A.B: idents {"A", "B"}.
struct FieldNode : Node {
  FieldNode() : Node(NodeType::kField) {}
  std::string String() const override;
  std::vector<std::string> idents;
};

// (pipeline).A.B, or a function's result followed by fields.
struct ChainNode : Node {
  ChainNode() : Node(NodeType::kChain) {}
  std::string String() const override;
  std::unique_ptr<Node> node;
  std::vector<std::string> fields;
};

struct IdentifierNode : Node {
  IdentifierNode() : Node(NodeType::kIdentifier) {}
  std::string String() const override { return name; }
  std::string name;
};

// $x.A.B: idents {"$x", "A", "B"}.
struct VariableNode : Node {
  VariableNode() : Node(NodeType::kVariable) {}
  std::string String() const override;
  std::vector<std::string> idents;
};

struct BoolNode : Node {
  BoolNode() : Node(NodeType::kBool) {}
  std::string String() const override { return value ? "true" : "false"; }
  bool value = false;
};

struct NumberNode : Node {
  NumberNode() : Node(NodeType::kNumber) {}
  std::string String() const override { return text; }
  std::string text;
  bool is_int = false;    // fits int64
  bool is_uint = false;   // fits uint64
  bool is_float = false;  // written as a floating-point constant
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
};

struct StringNode : Node {
  StringNode() : Node(NodeType::kString) {}
  std::string String() const override { return quoted; }
  std::string quoted;  // as written
  std::string text;    // unquoted
};

// One named template: the root list of a file or of a define or block.
struct Tree {
  std::string name;
  std::string parse_name;  // the template whose text held it (error texts)
  std::unique_ptr<ListNode> root;
};

// Whether a tree holds nothing but blanks and comments.
bool IsEmptyTree(const ListNode& root);

// Parses text as the template name, plus every define and block in it.
// has_function tells whether a function name exists (built-ins included).
// Errors read "template: NAME:LINE: message".
Result<std::vector<std::shared_ptr<const Tree>>> ParseText(
    const std::string& name, std::string_view text,
    const std::function<bool(std::string_view)>& has_function);

// The nesting bound of the parser (parentheses and control actions).
inline constexpr int kMaxParseDepth = 1000;

// ---- Values ---------------------------------------------------------------

// The value's type as error texts name it: "int8", "string", "Mailbox".
std::string TypeName(const Value& v);
// The value as "%v" prints it: nil as "<nil>", lists "[a b]", maps
// "map[k:v]", times "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatValue(const Value& v);
// A time in the default layout above.
std::string FormatTime(const qor::Time& t);
// A list as "[a b]" or a map as "map[k:v]", each element (and each key, as
// a string value) written by item; "" for other kinds.
std::string FormatItems(const Value& v, const std::function<std::string(const Value&)>& item);
// The shortest formatting of a float that reads back as the same value ('g'
// with the fewest digits).
std::string FormatFloat(double v, Value::Width w);
// printf over values.
std::string Sprintf(std::string_view format, const std::vector<Value>& args);
// The built-in print functions.
std::string Sprint(const std::vector<Value>& args);
std::string Sprintln(const std::vector<Value>& args);

// ---- UTF-8 ----------------------------------------------------------------

using qor::AppendUTF8;
using qor::DecodeUTF8;

// ---- Built-ins ------------------------------------------------------------

// and, or, not, len, index, slice, print, printf, println, html, js,
// urlquery, eq, ne, lt, le, gt, ge. "and" and "or" are listed so the parser
// knows them; the executor evaluates them itself to short-circuit.
const FunctionMap& Builtins();

// The escaping of the "js" built-in.
std::string JSEscape(std::string_view s);

// ---- Stack ------------------------------------------------------------------

// Guards recursion against the end of the calling thread's stack: Exceeded()
// turns true while less than a safety reserve is left below the caller.
class StackGuard {
 public:
  StackGuard();
  bool Exceeded() const;

 private:
  uintptr_t limit_;
};

}  // namespace qor::tmpl::internal
