"""The scanner that keeps g++ 12's double destruction of brace-initialised
temporaries in co_await expressions out of the tree."""

import os
import subprocess
import sys
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCANNER_PATH = os.path.join(ROOT, "tools", "check-coawait-temporaries")
_loader = SourceFileLoader("check_coawait_temporaries", SCANNER_PATH)
scanner = module_from_spec(spec_from_loader(_loader.name, _loader))
_loader.exec_module(scanner)

# (name, source, lines of the statements reported)
CASES = [
    ("braced temporary argument", 'co_await refuse(stream, HttpRequest{}, 431, "x");', [1]),
    ("empty braces as arguments", "co_return co_await probe(6, {}, {});", [1]),
    ("designated initialiser", "co_await h({.limit = 3, .name = n});", [1]),
    ("spans lines, comment with a semicolon between",
     "int a = 1;\nco_await send(a, // first; second\n    Options{\n        .x = 1});\n", [2]),
    ("lambda argument", "auto v = co_await offload([path] { return hash(path); });", [1]),
    ("temporary after the await", 'auto x = co_await a() + std::string{"b"};', [1]),
    ("temporary holding the await", "co_return Reply{co_await read(), 2};", [1]),
    ("initializer list of a declaration", 'std::vector<std::string> names{co_await first(), "b"};', [1]),
    ("template temporary", "co_await send(std::vector<int>{1, 2});", [1]),
    ("if condition", "if (co_await check(Span{a, b})) {\n  go();\n}", [1]),
    ("inside a coroutine lambda's body",
     "auto task = [&]() -> asio::awaitable<void> {\n  co_await f(T{});\n};", [2]),
    ("inside a function body after a member initialiser",
     "X::X() : a_{1} {}\nasio::awaitable<void> X::run() const {\n  int n = 0;\n  co_await go(n,\n"
     "      Limits{4});\n}", [4]),
    ("for clause", "for (int i = 0; co_await more(Cursor{i}); ++i) {}", [1]),
    ("named value first",
     "auto work = [p] { return 1; };\nauto r = co_await offload(std::move(work));", []),
    ("named request first", "auto request = HttpRequest{};\nco_await refuse(stream, request);", []),
    ("braces in strings", 'co_await log("{}");\nco_await log(R"({"a": [1]})");\nco_await put(\'{\');', []),
    ("raw string with a delimiter",
     'co_await log(R"x(T{} )" [&]{})x");\nco_await log(u8R"(})");', []),
    ("coroutine lambda spawned", "co_spawn(io, [&]() -> asio::awaitable<void> {\n"
     "  co_await t.async_wait(use_awaitable);\n}, detached);", []),
    ("structured binding", "auto [ec, n] = co_await s.async_read_some(buffer(b), tok);", []),
    ("subscript and attribute", "[[maybe_unused]] auto x = co_await f(items[0], m[k]);", []),
    ("block after the condition", "if (co_await ready()) {\n  Thing t{};\n  use(T{});\n}", []),
    ("else and loops", "while (!stopping) {\n  co_await step();\n} \nelse { T{}; }", []),
    ("digit separators", "co_await wait(1'000'000, 'a');\nT t{};", []),
    ("earlier statement on the same line", "x = T{}; co_await f(x);", []),
    ("declaration with braces, await after", "Type name{a, b};\nname = co_await f(name);", []),
    ("range for over an await", "for (auto& e : co_await list()) {\n  use(Thing{e});\n}", []),
    ("comment", "co_await f(x);  // not T{} nor [&]{}\n/* co_await g(T{}); */", []),
    ("preprocessor", "#define AWAIT(x) co_await f(T{x})\nco_await f(y);", []),
    ("awaitable operators", "auto [a, b] = co_await (one(x) && two(y));", []),
    ("trailing return body",
     "auto make() -> asio::awaitable<std::vector<int>> {\n  co_return co_await load(path);\n}", []),
]


@pytest.mark.parametrize("name,source,lines", CASES, ids=[case[0] for case in CASES])
def test_scanner_table(name, source, lines):
    assert [line for line, _ in scanner.scan_source(source)] == lines


def test_command_reports_file_and_line(tmp_path):
    bad = tmp_path / "bad.cpp"
    bad.write_text("asio::awaitable<void> f() {\n  int a = 0;\n  co_await g(a,\n    T{});\n}\n")
    result = subprocess.run([sys.executable, SCANNER_PATH, str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stdout.startswith(f"{bad}:3: co_await g")
