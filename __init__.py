# The top of the ns48 source tree is not the Python package (that is
# python/ns48). A script run from the directory that holds a clone named ns48
# imports this file as `ns48`; it loads the real package in its place: the
# one installed or on PYTHONPATH if there is one, else this tree's.
import importlib.machinery
import importlib.util
import os
import sys

_tree = os.path.dirname(os.path.abspath(__file__))
_elsewhere = [p for p in sys.path if os.path.abspath(p or os.curdir) != os.path.dirname(_tree)]
_spec = (importlib.machinery.PathFinder.find_spec(__name__, _elsewhere)
         or importlib.machinery.PathFinder.find_spec(__name__, [os.path.join(_tree, "python")]))
_package = importlib.util.module_from_spec(_spec)
sys.modules[__name__] = _package
_spec.loader.exec_module(_package)
