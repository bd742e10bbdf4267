// Smoke tests for the libraries the stores and the syntax-tree parser build
// on: they are found, linked and usable from this build.
#include <Python.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Dependencies, SqliteBindsValuesAndReadsThemBack) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)");
  SQLite::Statement insert(db, "INSERT INTO t (k, v) VALUES (?, ?)");
  const std::string key = "x'); DROP TABLE t; --";
  insert.bind(1, key);
  insert.bind(2, std::string("a\0b", 3).data(), 3);
  EXPECT_EQ(insert.exec(), 1);

  SQLite::Statement select(db, "SELECT k, length(v) FROM t");
  ASSERT_TRUE(select.executeStep());
  EXPECT_EQ(select.getColumn(0).getString(), key);
  EXPECT_EQ(select.getColumn(1).getInt(), 3);
}

TEST(Dependencies, EmbeddedPythonParsesWithoutRunning) {
  if (!Py_IsInitialized()) {
    // The system allocator: the interpreter lives until the process ends, and
    // a leak checker sees the objects it holds only through malloc.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    const PyStatus pre = Py_PreInitialize(&preconfig);
    ASSERT_FALSE(PyStatus_Exception(pre)) << (pre.err_msg ? pre.err_msg : "");
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "");
    PyEval_SaveThread();  // the interpreter stays up; any thread may take the lock later
  }
  const PyGILState_STATE gil = PyGILState_Ensure();
  EXPECT_EQ(std::string(Py_GetVersion()).rfind("3.11", 0), 0u);

  // Only the syntax tree is built: the call that would end the process is never run.
  PyCompilerFlags flags = {PyCF_ONLY_AST, PY_MINOR_VERSION};
  PyObject* tree = Py_CompileStringExFlags("import os\nos._exit(3)\n", "<smoke>", Py_file_input, &flags, -1);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(Py_TYPE(tree)->tp_name, "Module");
  Py_DECREF(tree);

  PyObject* bad = Py_CompileStringExFlags("def (:\n", "<smoke>", Py_file_input, &flags, -1);
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SyntaxError));
  PyErr_Clear();
  PyGILState_Release(gil);
}

}  // namespace
