#!/usr/bin/python3
"""The JSON Schema of the study config (workflow/config/schema.json): every
key with its type, range, default and meaning. Editors with a YAML language
server read it (the configs name it on their first line); here it checks a
config and writes the key table of workflow/README.md.

usage: config_schema.py CONFIG.yaml ...   check each config against the schema
       config_schema.py --table           print the README's key table

Exit status: 0 every config conforms, 2 one does not (the key's path and
what is wrong, one line)."""
import json
import os
import sys

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "config", "schema.json")
BAD_INPUT = 2


class SchemaError(ValueError):
    """A config the schema refuses: `key` the path of the key, `value` what it holds."""

    def __init__(self, message, key, value):
        super().__init__(message)
        self.key = key
        self.value = value


def schema():
    with open(SCHEMA) as f:
        return json.load(f)


def key_path(parts):
    """forcing.modes[0] from ("forcing", "modes", 0)."""
    text = ""
    for part in parts:
        text += f"[{part}]" if isinstance(part, int) else (f".{part}" if text else str(part))
    return text or "(top level)"


def located(error):
    """(the key's path, what is wrong) of a jsonschema error; an unknown or a
    missing key is named itself, not its section."""
    path = list(error.absolute_path)
    if error.validator == "additionalProperties":
        unknown = sorted(set(error.instance) - set(error.schema.get("properties", {})), key=str)
        known = ", ".join(sorted(error.schema.get("properties", {})))
        return key_path(path + [unknown[0]]), f"unknown key (known: {known})"
    if error.validator == "required":
        missing = next(k for k in error.validator_value if k not in error.instance)
        return key_path(path + [missing]), "missing"
    return key_path(path), error.message


def validate(config):
    """SchemaError "config key 'PATH': what is wrong" for the first bad key
    (in the order of the paths), else None."""
    errors = sorted(validator().iter_errors(config), key=lambda e: key_path(e.absolute_path))
    if errors:
        key, what = located(errors[0])
        raise SchemaError(f"config key '{key}': {what}", key, errors[0].instance)


def validator():
    """Draft 7 with the integers of YAML: 2.0 is a float there, not an integer."""
    import jsonschema
    integer = jsonschema.Draft7Validator.TYPE_CHECKER.redefine(
        "integer", lambda _, x: isinstance(x, int) and not isinstance(x, bool))
    return jsonschema.validators.extend(jsonschema.Draft7Validator, type_checker=integer)(schema())


def leaves(node=None, prefix=""):
    """(dotted key, its schema) of every key that is not a section, in the schema's order."""
    node = schema() if node is None else node
    for name, sub in node["properties"].items():
        key = prefix + name
        if "properties" in sub:
            yield from leaves(sub, key + ".")
        else:
            yield key, sub


def table():
    """The README's key table: one row per key, its meaning from the schema."""
    rows = ["| key | meaning |", "| --- | --- |"]
    rows += [f"| `{key}` | {sub['description'].replace('|', chr(92) + '|')} |" for key, sub in leaves()]
    return "\n".join(rows) + "\n"


def main(argv):
    if argv == ["--table"]:
        sys.stdout.write(table())
        return 0
    if not argv or argv[0].startswith("-"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return BAD_INPUT
    import yaml
    for path in argv:
        try:
            with open(path) as f:
                validate(yaml.safe_load(f))
        except (OSError, yaml.YAMLError, SchemaError) as e:
            print(f"config_schema.py: {path}: {e}", file=sys.stderr)
            return BAD_INPUT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
