// Python.h first, as the C API asks.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velk/pyast.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "velk/py.hpp"

namespace velk::pyast {

namespace {

// An owned reference, released on every path (the lock is held meanwhile).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Holds the interpreter lock for its lifetime.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// What every call needs, looked up once and kept for the life of the process.
struct Interpreter {
  PyObject* compile = nullptr;  // builtins.compile
  PyObject* ast = nullptr;      // _ast.AST
  PyObject* function_def = nullptr;
  PyObject* async_function_def = nullptr;
  PyObject* name_node = nullptr;
  PyObject* constant_node = nullptr;
  PyObject* sys = nullptr;
  PyObject* filename = nullptr;  // "<unknown>", as ast.parse names the source
  PyObject* mode = nullptr;      // "exec"
  // Attribute names, interned.
  PyObject* fields = nullptr;
  PyObject* name = nullptr;
  PyObject* args = nullptr;
  PyObject* arg = nullptr;
  PyObject* vararg = nullptr;
  PyObject* kwarg = nullptr;
  PyObject* returns = nullptr;
  PyObject* id = nullptr;
  PyObject* value = nullptr;
  PyObject* start = nullptr;
};

Interpreter* g_interpreter = nullptr;
std::once_flag g_started;

// The class name alone ("SyntaxError"; "pkg.Err" gives "Err").
std::string type_name_of(PyObject* type) {
  if (!type || !PyType_Check(type)) return "Exception";
  std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

// A Python text as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  Py_UCS4* wide = PyUnicode_AsUCS4Copy(text);
  if (!wide) {
    PyErr_Clear();
    return "\xEF\xBF\xBD";
  }
  const std::u32string code_points(reinterpret_cast<const char32_t*>(wide),
                                   static_cast<std::size_t>(PyUnicode_GetLength(text)));
  PyMem_Free(wide);
  return py::encode_utf8(code_points);  // writes surrogates as U+FFFD
}

// str(object) as UTF-8, or nothing when str() itself fails (its error cleared).
std::optional<std::string> str_of(PyObject* object) {
  Ref text(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return utf8_of(text.get());
}

// Turns the pending Python error into ours. Needs the lock.
[[noreturn]] void raise_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  const std::string kind = type_name_of(type);
  std::string message = value ? str_of(value).value_or(kind) : kind;
  if (message.empty()) message = kind;
  if (type && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError)) throw SyntaxError(message, kind);
  throw ParserError(message, kind);
}

[[noreturn]] void raise_start_failure(const PyStatus& status) {
  throw ParserError(std::string("the Python interpreter did not start: ") +
                        (status.err_msg ? status.err_msg : "unknown error"),
                    "RuntimeError");
}

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) raise_pending();
  return s;
}

PyObject* attribute(PyObject* module, const char* name) {
  PyObject* a = PyObject_GetAttrString(module, name);
  if (!a) raise_pending();
  return a;
}

// Looks up what the calls need. Needs the lock; the references are never released.
Interpreter* look_up() {
  auto* in = new Interpreter();
  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) raise_pending();
  Ref ast(PyImport_ImportModule("_ast"));
  if (!ast) raise_pending();
  in->sys = PyImport_ImportModule("sys");
  if (!in->sys) raise_pending();
  in->compile = attribute(builtins.get(), "compile");
  in->ast = attribute(ast.get(), "AST");
  in->function_def = attribute(ast.get(), "FunctionDef");
  in->async_function_def = attribute(ast.get(), "AsyncFunctionDef");
  in->name_node = attribute(ast.get(), "Name");
  in->constant_node = attribute(ast.get(), "Constant");
  in->filename = interned("<unknown>");
  in->mode = interned("exec");
  in->fields = interned("_fields");
  in->name = interned("name");
  in->args = interned("args");
  in->arg = interned("arg");
  in->vararg = interned("vararg");
  in->kwarg = interned("kwarg");
  in->returns = interned("returns");
  in->id = interned("id");
  in->value = interned("value");
  in->start = interned("start");
  return in;
}

void start() {
  if (Py_IsInitialized()) {
    const Gil gil;
    g_interpreter = look_up();
    return;
  }
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
#if defined(__SANITIZE_ADDRESS__)
  // The interpreter lives until the process ends; a leak checker sees the
  // objects it holds only through malloc.
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
#endif
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) raise_start_failure(status);

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.site_import = 0;
  config.write_bytecode = 0;
  // Parsing may warn (an invalid escape in a string); nothing is printed or
  // turned into an error.
  status = PyWideStringList_Append(&config.warnoptions, L"ignore");
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) raise_start_failure(status);

  // Started here: this thread holds the lock until it is released below.
  try {
    g_interpreter = look_up();
  } catch (...) {
    PyEval_SaveThread();
    throw;
  }
  PyEval_SaveThread();  // the interpreter stays up; each call takes the lock
}

const Interpreter& interpreter() {
  std::call_once(g_started, start);
  return *g_interpreter;
}

std::size_t line_of(std::string_view source, std::size_t byte) {
  return 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + std::min(byte, source.size()), '\n'));
}

[[noreturn]] void raise_located(std::string message, std::string_view source, std::size_t byte) {
  throw SyntaxError(message + " (<unknown>, line " + std::to_string(line_of(source, byte)) + ")");
}

// The source as a Python text, or a SyntaxError for bytes no Python text can
// hold. Needs the lock.
Ref python_text(const Interpreter& in, std::string_view source) {
  // Compiling stops at a NUL byte, which would pass a cut text as valid.
  if (const std::size_t nul = source.find('\0'); nul != std::string_view::npos) {
    raise_located("source code string cannot contain null bytes", source, nul);
  }
  Ref text(PyUnicode_DecodeUTF8(source.data(), static_cast<Py_ssize_t>(source.size()), "strict"));
  if (text) return text;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_pending();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  std::size_t byte = 0;
  if (value) {
    Ref start(PyObject_GetAttr(value, in.start));
    if (start && PyLong_Check(start.get())) byte = PyLong_AsSize_t(start.get());
    PyErr_Clear();
  }
  const std::string reason = value ? str_of(value).value_or("invalid UTF-8") : "invalid UTF-8";
  raise_located("(unicode error) " + reason, source, byte);
}

// The syntax tree of `source` (ast.parse). Needs the lock.
Ref compile_tree(const Interpreter& in, std::string_view source) {
  Ref text = python_text(in, source);
  Ref flags(PyLong_FromLong(PyCF_ONLY_AST));
  Ref dont_inherit(PyLong_FromLong(1));
  if (!flags || !dont_inherit) raise_pending();
  Ref tree(PyObject_CallFunctionObjArgs(in.compile, text.get(), in.filename, in.mode, flags.get(),
                                        dont_inherit.get(), nullptr));
  if (!tree) raise_pending();
  return tree;
}

bool is_instance(PyObject* object, PyObject* type) {
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

Ref get(PyObject* object, PyObject* name) {
  Ref value(PyObject_GetAttr(object, name));
  if (!value) raise_pending();
  return value;
}

std::string text_attribute(PyObject* object, PyObject* name) {
  Ref value = get(object, name);
  if (!PyUnicode_Check(value.get())) {
    const std::string what = utf8_of(name);
    throw ParserError("syntax tree attribute '" + what + "' is not a text", "TypeError");
  }
  return utf8_of(value.get());
}

// str() of an int above the interpreter's digit limit: the limit is lifted
// for this one conversion, under the lock, and put back.
std::string long_text(const Interpreter& in, PyObject* number) {
  Ref old(PyObject_CallMethod(in.sys, "get_int_max_str_digits", nullptr));
  if (!old) raise_pending();
  Ref lifted(PyObject_CallMethod(in.sys, "set_int_max_str_digits", "i", 0));
  if (!lifted) raise_pending();
  Ref text(PyObject_Str(number));
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref restored(PyObject_CallMethod(in.sys, "set_int_max_str_digits", "O", old.get()));
  if (!restored) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (!text) raise_pending();
  return utf8_of(text.get());
}

Returns returns_of(const Interpreter& in, PyObject* annotation) {
  if (annotation == Py_None) return {};
  if (is_instance(annotation, in.name_node)) return {Returns::Kind::name, text_attribute(annotation, in.id)};
  if (is_instance(annotation, in.constant_node)) {
    Ref value = get(annotation, in.value);
    Ref text(PyObject_Str(value.get()));
    if (text) return {Returns::Kind::constant, utf8_of(text.get())};
    if (PyLong_Check(value.get()) && PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return {Returns::Kind::constant, long_text(in, value.get())};
    }
    raise_pending();
  }
  return {Returns::Kind::other, ""};
}

std::optional<std::string> parameter_name(const Interpreter& in, PyObject* parameter) {
  if (parameter == Py_None) return std::nullopt;
  return text_attribute(parameter, in.arg);
}

FunctionDef read_definition(const Interpreter& in, PyObject* node, bool is_async) {
  FunctionDef def;
  def.name = text_attribute(node, in.name);
  def.is_async = is_async;
  Ref arguments = get(node, in.args);
  Ref plain = get(arguments.get(), in.args);
  if (!PyList_Check(plain.get())) throw ParserError("syntax tree parameters are not a list", "TypeError");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain.get()); ++i) {
    def.args.push_back(text_attribute(PyList_GET_ITEM(plain.get(), i), in.arg));
  }
  Ref vararg = get(arguments.get(), in.vararg);
  def.vararg = parameter_name(in, vararg.get());
  Ref kwarg = get(arguments.get(), in.kwarg);
  def.kwarg = parameter_name(in, kwarg.get());
  Ref annotation = get(node, in.returns);
  def.returns = returns_of(in, annotation.get());
  return def;
}

// ast.walk: breadth-first over every node, each node's children
// (ast.iter_child_nodes) appended in the order of its fields. A queue, not
// recursion, so deep trees cost no stack.
Module walk(const Interpreter& in, Ref tree) {
  Module module;
  std::deque<Ref> queue;
  queue.push_back(std::move(tree));
  while (!queue.empty()) {
    Ref node = std::move(queue.front());
    queue.pop_front();
    if (is_instance(node.get(), in.function_def)) {
      module.functions.push_back(read_definition(in, node.get(), false));
    } else if (is_instance(node.get(), in.async_function_def)) {
      module.functions.push_back(read_definition(in, node.get(), true));
    }
    Ref fields = get(node.get(), in.fields);
    if (!PyTuple_Check(fields.get())) continue;
    for (Py_ssize_t f = 0; f < PyTuple_GET_SIZE(fields.get()); ++f) {
      Ref value(PyObject_GetAttr(node.get(), PyTuple_GET_ITEM(fields.get(), f)));
      if (!value) {
        // An optional field left unset; ast.iter_fields skips it too.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        continue;
      }
      if (is_instance(value.get(), in.ast)) {
        queue.push_back(std::move(value));
      } else if (PyList_Check(value.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i) {
          PyObject* item = PyList_GET_ITEM(value.get(), i);
          if (!is_instance(item, in.ast)) continue;
          Py_INCREF(item);
          queue.emplace_back(item);
        }
      }
    }
  }
  return module;
}

}  // namespace

void check_syntax(std::string_view source) {
  const Interpreter& in = interpreter();
  const Gil gil;
  compile_tree(in, source);
}

Module parse(std::string_view source) {
  const Interpreter& in = interpreter();
  const Gil gil;
  return walk(in, compile_tree(in, source));
}

std::vector<std::string> extract_code_blocks(std::string_view content, std::string_view language) {
  std::string opening = "```";
  opening.append(language);
  opening.push_back('\n');
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = content.find(opening, pos);
    if (open == std::string_view::npos) break;
    const std::size_t body = open + opening.size();
    const std::size_t close = content.find("\n```", body);
    if (close == std::string_view::npos) break;  // no later opening can close either
    blocks.emplace_back(content.substr(body, close - body));
    pos = close + 4;
  }
  return blocks;
}

}  // namespace velk::pyast
