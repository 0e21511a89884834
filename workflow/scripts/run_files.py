"""Reading the files of a run directory: the one place the workflow reads them."""
import json
import os


def load_summary(directory):
    """The run's summary.json as a dict; NaN is stored as null and read as None."""
    with open(os.path.join(directory, "summary.json")) as f:
        return json.load(f)
