// The executor of parsed templates and the template set that holds them.
//
// Execution walks the tree of one template with a value as "."; variables
// live on a stack that each control action trims back on its way out. An
// execution error stops the walk: it is thrown inside this file only and
// returned from Execute as a Status, after the output so far has been
// handed to the sink.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "core/file_system.h"
#include "core/format.h"
#include "tmpl/internal.h"

namespace qor::tmpl {

using internal::Node;
using internal::NodeType;
using internal::Tree;

namespace internal {

namespace {

// Stack left free below the deepest template frame, for the functions,
// getters and library calls that a template action makes.
constexpr uintptr_t kStackReserve = 256 * 1024;
// Used where the thread's stack bounds cannot be read.
constexpr uintptr_t kFallbackBudget = 512 * 1024;

// Exceeded compares this against limit_, so a frame address below the limit counts as deeper than
// the allowed stack. __builtin_frame_address(0) gives the frame of this function, which sits one
// call below the caller.
uintptr_t FrameAddress() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Finds the lowest frame address allowed on this thread. On Linux pthread_attr_getstack gives the
// low end of the stack, and the limit is that address plus kStackReserve. On macOS the reported
// address is the top, so the low end is top minus size. Example: a low end at 0x1000000 gives a
// limit of 0x1040000.
uintptr_t ComputeStackLimit() {
#if defined(__linux__)
  pthread_attr_t attr;
  // The attr is destroyed whether or not pthread_attr_getstack then succeeds, since
  // pthread_getattr_np filled it.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    // A stack no bigger than the reserve, or a failed query, falls through to the fallback budget.
    if (rc == 0 && size > kStackReserve) return reinterpret_cast<uintptr_t>(addr) + kStackReserve;
  }
#elif defined(__APPLE__)
  uintptr_t top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
  size_t size = pthread_get_stacksize_np(pthread_self());
  if (size > kStackReserve) return top - size + kStackReserve;
#endif
  // Fallback: allow 512 KiB below the frame that first built a guard on this thread. If the frame
  // address is lower than that, the limit is 0 and Exceeded never turns true.
  uintptr_t here = FrameAddress();
  return here > kFallbackBudget ? here - kFallbackBudget : 0;
}

}  // namespace

// Every guard built on one thread shares the thread_local limit, so only the first Executor on a
// thread pays for ComputeStackLimit.
StackGuard::StackGuard() {
  // Reading the bounds may read /proc for the main thread; once per thread.
  thread_local uintptr_t limit = ComputeStackLimit();
  limit_ = limit;
}

bool StackGuard::Exceeded() const { return FrameAddress() < limit_; }

}  // namespace internal

namespace {

// The nesting bound of {{template}} calls.
constexpr int kMaxTemplateDepth = 1000;
// Output is handed to the sink in pieces of about this size.
constexpr size_t kFlushSize = 4096;

// Holds a message already formatted by ErrorText, so the action, line and column are those current
// when Fail ran.
struct ExecError {
  std::string message;
};

// Thrown when the sink refused output.
struct WriteError {};

using Args = std::span<const std::unique_ptr<Node>>;

// State of one template set. Executor reads it through a const reference. User functions shadow
// built-ins of the same name, because EvalFunction looks in functions first. std::less<> lets
// trees be searched with a string_view.
struct SetData {
  std::string name;
  FunctionMap functions;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;

  // Given to the parser so that calls to unknown functions are refused at parse time.
  bool HasFunction(std::string_view fn) const {
    return functions.count(fn) != 0 || internal::Builtins().count(fn) != 0;
  }
};

// Runs one template. Execute builds a fresh Executor for each call, so variables, depth and
// buffered output never carry over between executions. node_ follows evaluation down the tree so
// that errors name the innermost action.
class Executor {
 public:
  Executor(const SetData& set, const Sink& out) : set_(set), out_(out) {}

  Status Run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    node_ = tree.root.get();
    // The variable stack starts with "$" bound to the top-level data. Every scope trims the stack
    // back to a mark, so "$" is never removed.
    vars_ = {{"$", data}};
    Status result;
    try {
      Walk(data, *tree.root);
    } catch (const ExecError& e) {
      result = Status::Error(e.message);
    } catch (const WriteError&) {
      // A refused write returns at once, and the rest of buf_ is not offered to a sink that
      // already failed.
      return Status::Error(qor::Format("template: %s: write error: the output was closed", tree.name));
    } catch (const std::exception& e) {
      // Exceptions from functions, getters or formatting get the same template context as
      // ExecError.
      result = Status::Error(ErrorText(e.what()));
    }
    // Whatever was produced before a failure still goes out.
    if (!buf_.empty() && !out_(buf_) && result.ok()) {
      return Status::Error(qor::Format("template: %s: write error: the output was closed", tree.name));
    }
    return result;
  }

 private:
  // kBreak and kContinue travel up through Walk and list nodes until the enclosing range absorbs
  // them.
  enum class Flow { kNormal, kBreak, kContinue };

  // ---- Errors and output

  std::string ErrorText(const std::string& message) const {
    std::string context = node_ ? node_->String() : "";
    // At most 20 characters of the action, counted in runes.
    size_t runes = 0;
    // A byte counts as a rune unless it is a UTF-8 continuation byte (10xxxxxx). The cut falls
    // just before the lead byte of the 21st rune. Example: a 26-character ASCII action keeps bytes
    // 0 to 19 and gains "...".
    for (size_t i = 0; i < context.size(); ++i) {
      if ((static_cast<unsigned char>(context[i]) & 0xC0) != 0x80 && runes++ == 20) {
        context = context.substr(0, i) + "...";
        break;
      }
    }
    // Errors raised before any node is visited report 0:0.
    int line = node_ ? node_->line : 0;
    int col = node_ ? node_->col : 0;
    return qor::Format("template: %s:%d:%d: executing %q at <%s>: %s", tree_->parse_name, line, col,
                       tree_->name, context, message);
  }

  [[noreturn]] void Fail(const std::string& message) const { throw ExecError{ErrorText(message)}; }

  // buf_ is cleared even when the sink refuses it, so Run never sends that piece a second time.
  void Write(std::string_view s) {
    buf_ += s;
    if (buf_.size() >= kFlushSize) {
      bool ok = out_(buf_);
      buf_.clear();
      if (!ok) throw WriteError{};
    }
  }

  // Called from Walk, EvalCommand and EvalArg, the three places where nesting in templates turns
  // into recursion here.
  void CheckStack() const {
    if (stack_.Exceeded()) Fail("exceeded the stack available to templates");
  }

  // ---- Variables

  void Push(const std::string& name, Value v) { vars_.emplace_back(name, std::move(v)); }
  // Searches from the innermost scope, so "=" updates the nearest variable with that name.
  // Assigning to a variable that was never declared is an error, not an implicit declaration.
  void SetVar(const std::string& name, Value v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = std::move(v);
        return;
      }
    }
    Fail("undefined variable: " + name);
  }
  // The reference points into vars_ and becomes invalid if a later Push reallocates the vector.
  // Callers return it by value or pass it by value before evaluating further.
  const Value& VarValue(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    Fail("undefined variable: " + name);
  }

  // ---- Walking

  Flow Walk(const Value& dot, const Node& node) {
    // The check comes first, so deep nesting fails with an error before this frame does more work.
    CheckStack();
    node_ = &node;
    switch (node.type) {
      case NodeType::kAction: {
        const auto& action = static_cast<const internal::ActionNode&>(node);
        Value v = EvalPipeline(dot, action.pipe.get());
        // Printing names the action, not the last node evaluated.
        node_ = &node;
        // Actions that declare or assign variables, such as {{$x := 1}}, print nothing.
        if (action.pipe->decl.empty())
          Write(v.kind() == Value::Kind::Nil ? "<no value>" : internal::FormatValue(v));
        return Flow::kNormal;
      }
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kIf:
      case NodeType::kWith: return WalkIfOrWith(dot, static_cast<const internal::BranchNode&>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const internal::ListNode&>(node).nodes) {
          // A break or continue stops the list and passes to the enclosing range.
          if (Flow f = Walk(dot, *n); f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange: return WalkRange(dot, static_cast<const internal::BranchNode&>(node));
      case NodeType::kTemplate: return WalkTemplate(dot, static_cast<const internal::TemplateNode&>(node));
      case NodeType::kText: Write(static_cast<const internal::TextNode&>(node).text); return Flow::kNormal;
      default: Fail("unknown node: " + node.String());
    }
  }

  // Shared by if and with. Variables declared in the condition or the branches are dropped on exit
  // by trimming to mark. Only a true with rebinds "." to the value; the else branch keeps the
  // outer dot.
  Flow WalkIfOrWith(const Value& dot, const internal::BranchNode& b) {
    size_t mark = vars_.size();
    Value v = EvalPipeline(dot, b.pipe.get());
    Flow f = Flow::kNormal;
    if (v.Truth()) {
      f = Walk(b.type == NodeType::kWith ? v : dot, *b.list);
    } else if (b.else_list) {
      f = Walk(dot, *b.else_list);
    }
    vars_.resize(mark);
    return f;
  }

  // Uses EvalCommands rather than EvalPipeline, so the declared variables are not bound to the
  // whole value. The once lambda instead binds them per element: one variable takes the element,
  // and two take the index or key, then the element.
  Flow WalkRange(const Value& dot, const internal::BranchNode& r) {
    size_t mark = vars_.size();
    Value v = EvalCommands(dot, *r.pipe);
    const auto& decl = r.pipe->decl;
    // One pass of the body; false when a break ends the loop.
    auto once = [&](Value index, const Value& elem) {
      // Variables declared inside one pass of the body are dropped before the next pass.
      size_t inner = vars_.size();
      if (decl.size() == 1) {
        // With "=", the range assigns the outer variables, so their last values stay visible after
        // the loop.
        if (r.pipe->is_assign)
          SetVar(decl[0], elem);
        else
          Push(decl[0], elem);
      } else if (decl.size() == 2) {
        if (r.pipe->is_assign) {
          SetVar(decl[0], std::move(index));
          SetVar(decl[1], elem);
        } else {
          Push(decl[0], std::move(index));
          Push(decl[1], elem);
        }
      }
      // Each element becomes "." for the body. A continue ends only this pass.
      Flow f = Walk(elem, *r.list);
      vars_.resize(inner);
      return f != Flow::kBreak;
    };
    bool ran = false;
    // Lists pass Int indexes and maps pass String keys. A nil value runs no pass and goes to else.
    // Any other kind is an error.
    switch (v.kind()) {
      case Value::Kind::List: {
        const List& list = v.AsList();
        ran = !list.empty();
        for (size_t i = 0; i < list.size(); ++i) {
          if (!once(Value::Int(static_cast<int64_t>(i)), list[i])) break;
        }
        break;
      }
      case Value::Kind::Map: {
        const Map& map = v.AsMap();
        ran = !map.empty();
        for (const auto& [key, elem] : map) {
          if (!once(Value::String(key), elem)) break;
        }
        break;
      }
      case Value::Kind::Nil: break;
      // Evaluating the pipeline moved node_, so it is pointed back at the range to make the error
      // name the range action.
      default: node_ = &r; Fail("range can't iterate over " + internal::FormatValue(v));
    }
    Flow f = Flow::kNormal;
    // Example: an empty list, an empty map or nil with an else list walks the else list with the
    // outer dot.
    if (!ran && r.else_list) f = Walk(dot, *r.else_list);
    vars_.resize(mark);
    // break and continue end here; they never leave the range.
    return f == Flow::kNormal ? f : Flow::kNormal;
  }

  // Nothing is restored if the called template throws, because any error ends the whole run. The
  // called template's Flow is discarded, so break and continue never cross a call.
  Flow WalkTemplate(const Value& dot, const internal::TemplateNode& t) {
    auto it = set_.trees.find(t.name);
    if (it == set_.trees.end()) Fail(qor::Format("template %q not defined", t.name));
    if (depth_ >= kMaxTemplateDepth)
      Fail(qor::Format("exceeded maximum template depth (%d)", kMaxTemplateDepth));
    // Variables declared by the pipeline stay in the caller's scope.
    Value new_dot = EvalPipeline(dot, t.pipe.get());
    // The called template sees only "$", set to its ".".
    std::vector<std::pair<std::string, Value>> saved_vars = std::move(vars_);
    // A call without a pipeline gets a nil dot and a nil "$".
    vars_ = {{"$", new_dot}};
    const Tree* saved_tree = tree_;
    tree_ = it->second.get();
    // depth_ counts nested calls and stops runaway recursion through kMaxTemplateDepth.
    ++depth_;
    Walk(new_dot, *tree_->root);
    --depth_;
    tree_ = saved_tree;
    vars_ = std::move(saved_vars);
    return Flow::kNormal;
  }

  // ---- Evaluation

  // The value of the pipeline's commands, each piped into the next.
  Value EvalCommands(const Value& dot, const internal::PipeNode& pipe) {
    node_ = &pipe;
    // From the second command on, the previous result becomes final, which is the last argument.
    // Example: {{.X | printf "%d"}} calls printf with "%d" and then X. A pipeline with no commands
    // yields nil.
    Value value;
    bool have_final = false;
    for (const auto& cmd : pipe.cmds) {
      value = EvalCommand(dot, *cmd, have_final ? &value : nullptr);
      have_final = true;
    }
    return value;
  }

  // A null pipe yields nil. Every declared name is bound to the same final value.
  Value EvalPipeline(const Value& dot, const internal::PipeNode* pipe) {
    if (pipe == nullptr) return Value();
    Value value = EvalCommands(dot, *pipe);
    for (const auto& name : pipe->decl) {
      if (pipe->is_assign)
        SetVar(name, value);
      else
        Push(name, value);
    }
    return value;
  }

  // Fails when a word that is not a function gets extra words or a piped value. Examples: {{"a"
  // 1}} and {{1 | "a"}}.
  void NotAFunction(const internal::CommandNode& cmd, const Value* final) const {
    if (cmd.args.size() > 1 || final != nullptr) {
      Fail("can't give argument to non-function " + cmd.args[0]->String());
    }
  }

  // Dispatches on the first word. Fields, chains, functions, pipelines and variables can take
  // arguments. The remaining kinds are constants and must stand alone.
  Value EvalCommand(const Value& dot, const internal::CommandNode& cmd, const Value* final) {
    CheckStack();
    const Node& first = *cmd.args[0];
    Args extra = Args(cmd.args).subspan(1);
    switch (first.type) {
      case NodeType::kField:
        node_ = &first;
        return EvalFieldChain(dot, dot, first, static_cast<const internal::FieldNode&>(first).idents, extra,
                              final);
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const internal::ChainNode&>(first), extra, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const internal::IdentifierNode&>(first), cmd, extra, final);
      case NodeType::kPipe:
        NotAFunction(cmd, final);
        // A parenthesized pipeline used as a command binds its declared variables in the current
        // scope.
        return EvalPipeline(dot, static_cast<const internal::PipeNode*>(&first));
      case NodeType::kVariable:
        return EvalVariable(dot, static_cast<const internal::VariableNode&>(first), cmd, extra, final);
      default: break;
    }
    node_ = &first;
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::kBool: return Value::Bool(static_cast<const internal::BoolNode&>(first).value);
      case NodeType::kDot: return dot;
      case NodeType::kNil: Fail("nil is not a command");
      case NodeType::kNumber: return IdealConstant(static_cast<const internal::NumberNode&>(first));
      case NodeType::kString: return Value::String(static_cast<const internal::StringNode&>(first).text);
      default: Fail("can't evaluate command " + first.String());
    }
  }

  // A floating-point constant is preferred, then int64. A number marked only is_uint, one that
  // fits uint64 but not int64, still fails as an overflow.
  Value IdealConstant(const internal::NumberNode& n) const {
    if (n.is_float) return Value::Float(n.float_value);
    if (n.is_int) return Value::Int(n.int_value);
    Fail(n.text + " overflows int");
  }

  // An explicit nil is refused before it is evaluated. The receiver comes from EvalArg, so a
  // function there is called with no arguments. The command's words then go to the last field of
  // the chain.
  Value EvalChain(const Value& dot, const internal::ChainNode& chain, Args extra, const Value* final) {
    if (chain.node->type == NodeType::kNil) {
      node_ = &chain;
      Fail("indirection through explicit nil in " + chain.String());
    }
    Value receiver = EvalArg(dot, *chain.node);
    node_ = &chain;
    return EvalFieldChain(dot, receiver, chain, chain.fields, extra, final);
  }

  // A bare $x cannot take arguments. For $x.A.B the fields are applied to the value of $x.
  Value EvalVariable(const Value& dot, const internal::VariableNode& var, const internal::CommandNode& cmd,
                     Args extra, const Value* final) {
    node_ = &var;
    const Value& value = VarValue(var.idents[0]);
    if (var.idents.size() == 1) {
      NotAFunction(cmd, final);
      return value;
    }
    return EvalFieldChain(dot, value, var, std::span(var.idents).subspan(1), extra, final);
  }

  // Intermediate fields get no arguments; only the last gets extra and final. Example: .A.B "x"
  // reads A, then gives "x" to B. idents must not be empty, because back() is read.
  Value EvalFieldChain(const Value& dot, Value receiver, const Node& node,
                       std::span<const std::string> idents, Args extra, const Value* final) {
    for (size_t i = 0; i + 1 < idents.size(); ++i)
      receiver = EvalField(dot, idents[i], node, {}, nullptr, receiver);
    return EvalField(dot, idents.back(), node, extra, final, receiver);
  }

  // Resolves one name against a receiver by its kind. A nil receiver yields nil, so
  // .Missing.Deeper evaluates to nil instead of failing.
  Value EvalField(const Value& dot, const std::string& name, const Node& node, Args extra, const Value* final,
                  const Value& receiver) {
    bool has_args = !extra.empty() || final != nullptr;
    size_t arg_count = extra.size() + (final != nullptr ? 1 : 0);
    node_ = &node;
    switch (receiver.kind()) {
      case Value::Kind::Nil:
        // A missing map key or a nil value has no fields: no value.
        return Value();
      case Value::Kind::Record: {
        const RecordType* type = receiver.RecordTypeOf();
        // A record value that holds a null object still knows its type, which is named in the
        // error.
        if (receiver.IsNil()) Fail(qor::Format("nil pointer evaluating %s.%s", type->name, name));
        auto it = type->members.find(name);
        if (it == type->members.end())
          Fail(qor::Format("can't evaluate field %s in type %s", name, type->name));
        if (has_args) Fail(qor::Format("wrong number of args for %s: want 0 got %d", name, arg_count));
        // Record members are getters with no arguments, called on the record's object.
        return it->second(receiver.RecordObject());
      }
      case Value::Kind::Time: return TimeMethod(dot, name, extra, final, receiver.AsTime(), node);
      case Value::Kind::Map: {
        if (has_args) Fail(qor::Format("%s is not a method but has arguments", name));
        const Map& map = receiver.AsMap();
        auto it = map.find(name);
        // A missing map key yields nil, which an action prints as "<no value>".
        return it == map.end() ? Value() : it->second;
      }
      default: Fail(qor::Format("can't evaluate field %s in type %s", name, internal::TypeName(receiver)));
    }
  }

  // The methods of times: Format(layout), IsZero(), Unix().
  Value TimeMethod(const Value& dot, const std::string& name, Args extra, const Value* final,
                   const qor::Time& t, const Node& node) {
    // The name is checked before any argument is evaluated. The argument count is checked after
    // all are evaluated, so an argument's own error is reported first.
    size_t want;
    if (name == "Format") {
      want = 1;
    } else if (name == "IsZero" || name == "Unix") {
      want = 0;
    } else {
      Fail(qor::Format("can't evaluate field %s in type time", name));
    }
    std::vector<Value> args;
    for (const auto& a : extra) args.push_back(EvalArg(dot, *a));
    if (final != nullptr) args.push_back(*final);
    node_ = &node;
    if (args.size() != want)
      Fail(qor::Format("wrong number of args for %s: want %d got %d", name, want, args.size()));
    if (name == "IsZero") return Value::Bool(t.IsZero());
    // Unix is returned as a 64-bit int.
    if (name == "Unix") return Value::Int(t.Unix(), Value::Width::W64);
    if (args[0].kind() != Value::Kind::String) {
      Fail("wrong type for value; expected string; got " + internal::TypeName(args[0]));
    }
    return Value::String(t.Format(args[0].AsString()));
  }

  // A user function named "and" or "or" is an ordinary call. Only the built-ins short-circuit.
  Value EvalFunction(const Value& dot, const internal::IdentifierNode& ident, const Node& cmd, Args extra,
                     const Value* final) {
    node_ = &ident;
    const Function* fn = nullptr;
    bool builtin = false;
    if (auto it = set_.functions.find(ident.name); it != set_.functions.end()) {
      fn = &it->second;
    } else if (auto b = internal::Builtins().find(ident.name); b != internal::Builtins().end()) {
      fn = &b->second;
      builtin = true;
    } else {
      Fail(qor::Format("%q is not a defined function", ident.name));
    }
    if (builtin && (ident.name == "and" || ident.name == "or")) {
      // Short-circuit: the first operand that decides is the result, and
      // the operands after it are not evaluated.
      if (extra.empty() && final == nullptr) {
        node_ = &cmd;
        Fail(qor::Format("wrong number of args for %s: want at least 1 got 0", ident.name));
      }
      // "or" stops at the first true operand and "and" stops at the first false one. If none
      // decides, the last operand is returned. Example: {{and .A .B}} with a false A returns A
      // without evaluating B. The piped value is already evaluated and counts as the last operand.
      bool want = ident.name == "or";
      Value v;
      for (const auto& a : extra) {
        v = EvalArg(dot, *a);
        if (v.Truth() == want) return v;
      }
      if (final != nullptr) v = *final;
      return v;
    }
    std::vector<Value> args;
    args.reserve(extra.size() + 1);
    // Arguments are evaluated left to right, and the piped value comes last. When the function
    // fails, the error context is the whole command rather than the name.
    for (const auto& a : extra) args.push_back(EvalArg(dot, *a));
    if (final != nullptr) args.push_back(*final);
    Result<Value> r = (*fn)(args);
    if (!r.ok()) {
      node_ = &cmd;
      Fail(qor::Format("error calling %s: %s", ident.name, r.message()));
    }
    return std::move(r).value();
  }

  // Evaluates a word in argument position. Functions are called with no arguments, fields take
  // none, and nil is allowed as a value. In command position nil fails.
  Value EvalArg(const Value& dot, const Node& n) {
    CheckStack();
    node_ = &n;
    switch (n.type) {
      case NodeType::kDot: return dot;
      case NodeType::kNil: return Value();
      case NodeType::kField:
        return EvalFieldChain(dot, dot, n, static_cast<const internal::FieldNode&>(n).idents, {}, nullptr);
      case NodeType::kVariable: {
        const auto& var = static_cast<const internal::VariableNode&>(n);
        const Value& value = VarValue(var.idents[0]);
        if (var.idents.size() == 1) return value;
        return EvalFieldChain(dot, value, var, std::span(var.idents).subspan(1), {}, nullptr);
      }
      case NodeType::kPipe: return EvalPipeline(dot, static_cast<const internal::PipeNode*>(&n));
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const internal::IdentifierNode&>(n), n, {}, nullptr);
      case NodeType::kChain: return EvalChain(dot, static_cast<const internal::ChainNode&>(n), {}, nullptr);
      case NodeType::kBool: return Value::Bool(static_cast<const internal::BoolNode&>(n).value);
      case NodeType::kNumber: return IdealConstant(static_cast<const internal::NumberNode&>(n));
      case NodeType::kString: return Value::String(static_cast<const internal::StringNode&>(n).text);
      default: Fail("can't handle " + n.String() + " as an argument");
    }
  }

  // Both references must outlive the Executor. Execute keeps it as a temporary inside its own
  // call.
  const SetData& set_;
  const Sink& out_;
  internal::StackGuard stack_;
  const Tree* tree_ = nullptr;
  const Node* node_ = nullptr;
  int depth_ = 0;
  // The variable stack, innermost last. Scopes record a size and trim back to it.
  std::vector<std::pair<std::string, Value>> vars_;
  std::string buf_;
};

}  // namespace

// Impl is a SetData, so Execute can hand *impl_ to the Executor directly.
struct TemplateSet::Impl : SetData {};

TemplateSet::TemplateSet(std::string name, FunctionMap functions) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->functions = std::move(functions);
}

TemplateSet::~TemplateSet() = default;
// A moved-from set holds a null impl_, and every member dereferences impl_ without a check.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

// A tree holding only blanks and comments never conflicts. An existing empty tree is replaced by a
// new one, while a new empty tree leaves an existing tree alone. Two non-empty trees with the same
// name are refused.
Status TemplateSet::Parse(const std::string& name, std::string_view text) {
  auto has_function = [this](std::string_view fn) { return impl_->HasFunction(fn); };
  auto trees = internal::ParseText(name, text, has_function);
  if (!trees.ok()) return trees.status();
  // Check every tree before adding any, so a refused text changes nothing.
  for (const auto& tree : *trees) {
    auto it = impl_->trees.find(tree->name);
    if (it != impl_->trees.end() && !internal::IsEmptyTree(*it->second->root) &&
        !internal::IsEmptyTree(*tree->root)) {
      return Status::Error(qor::Format("template: %s:%d: multiple definition of template %q",
                                       tree->parse_name, tree->root->line, tree->name));
    }
  }
  for (auto& tree : *trees) {
    auto it = impl_->trees.find(tree->name);
    if (it != impl_->trees.end() && internal::IsEmptyTree(*tree->root)) continue;
    // Here the name is either new or held by an empty tree, which is replaced.
    impl_->trees.insert_or_assign(tree->name, tree);
  }
  return Status::OK();
}

// Each file is parsed under its bare file name, so templates are named after their files. A
// not-found listing keeps its NotFound kind. Any entry that is a directory fails the whole call
// rather than being skipped.
Status TemplateSet::ParseFolder(const std::string& folder) {
  Result<std::vector<std::string>> listed = ListFolder(folder);
  if (!listed.ok()) {
    const std::string message = "template: " + listed.message();
    return listed.status().IsNotFound() ? Status::NotFound(message) : Status::Error(message);
  }
  const std::vector<std::string>& names = *listed;
  if (names.empty()) return Status::Error(qor::Format("template: no files in folder %s", folder));

  // Parse into a copy: a failure anywhere leaves the set as it was.
  TemplateSet staged(impl_->name, impl_->functions);
  // Copying the map copies shared_ptrs to immutable trees, so staging shares the trees instead of
  // duplicating them.
  staged.impl_->trees = impl_->trees;
  for (const auto& n : names) {
    std::string path = folder + "/" + n;
    Result<struct stat> st = Files().Stat(path, FinalLink::kFollow, "template: read " + path);
    if (!st.ok()) return st.status();
    if (S_ISDIR(st->st_mode)) return Status::Error(qor::Format("template: read %s: is a directory", path));
    Result<std::string> text = ReadWholeFile(path, FinalLink::kFollow);
    if (!text.ok()) return Status::Error("template: " + text.message());
    if (Status s = staged.Parse(n, *text); !s.ok()) return s;
  }
  // Committed only after every file has parsed into the staged set.
  impl_->trees = std::move(staged.impl_->trees);
  return Status::OK();
}

bool TemplateSet::Has(std::string_view name) const { return impl_->trees.count(name) != 0; }

Status TemplateSet::Execute(std::string_view name, const Value& data, const Sink& out) const {
  auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    return Status::Error(
        qor::Format("template: no template %q associated with template %q", name, impl_->name));
  }
  return Executor(*impl_, out).Run(*it->second, data);
}

// The sink never refuses. On error the partial output is dropped, and only the Status is returned.
Result<std::string> TemplateSet::ExecuteToString(std::string_view name, const Value& data) const {
  std::string out;
  Status s = Execute(name, data, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!s.ok()) return s;
  return out;
}

}  // namespace qor::tmpl
