"""The package's import graph: every module imports, and no module reaches
itself through the package's imports (a circle works only by the order of
first imports, and breaks when a reader is imported first)."""
import ast
import importlib
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "ns48"


def module_name(path):
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


MODULES = {module_name(p): p for p in sorted(PACKAGE.rglob("*.py"))}


def imported(name, path):
    """The package's modules that module `name` imports, at any depth of its code."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(node.level - 1):
                base = base.rpartition(".")[0]
            base = (f"{base}.{node.module}" if node.module else base) if node.level else node.module
            found |= {f"{base}.{alias.name}" if f"{base}.{alias.name}" in MODULES else base for alias in node.names}
    return {m for m in found if m in MODULES and m != name}


def test_the_import_graph_has_no_circle():
    graph = {name: imported(name, path) for name, path in MODULES.items()}
    done, on_path = set(), []

    def visit(name):
        if name in on_path:
            circle = on_path[on_path.index(name):] + [name]
            pytest.fail("import circle: " + " -> ".join(circle))
        if name in done:
            return
        on_path.append(name)
        for other in sorted(graph[name]):
            visit(other)
        on_path.pop()
        done.add(name)

    for name in sorted(graph):
        visit(name)


def test_relative_imports_are_seen():
    """The walk above sees relative imports: layout imports the errors it raises."""
    assert "ns48.errors" in imported("ns48.layout", MODULES["ns48.layout"])
    assert "ns48.layout" in imported("ns48.files", MODULES["ns48.files"])


@pytest.mark.parametrize("name", sorted(MODULES))
def test_every_module_imports(name):
    importlib.import_module(name)
