"""Whether a value decoded from JSON has a shape of ralo_sdk.types, read
from the TypedDicts themselves: each key it has is one the shape names,
with a value of that key's type, and every required key is there."""

import types
import typing

JSON_SCALARS = {str: (str,), int: (int,), float: (int, float), bool: (bool,), type(None): (type(None),)}


def why_not(value, hint, where="value"):
    """None when `value` has the shape `hint`, else what differs."""
    origin = typing.get_origin(hint)
    if hint is typing.Any:
        return None
    if origin in (typing.Union, types.UnionType):
        # A tagged union: the member whose tag the value carries, if one.
        failures = [why_not(value, member, where) for member in typing.get_args(hint)]
        return None if None in failures else min(failures, key=len)
    if origin is typing.Literal:
        return None if value in typing.get_args(hint) else f"{where}: {value!r} not in {typing.get_args(hint)}"
    if origin is list:
        if not isinstance(value, list):
            return f"{where}: not a list"
        (item,) = typing.get_args(hint)
        return next((f for i, v in enumerate(value) if (f := why_not(v, item, f"{where}[{i}]"))), None)
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return f"{where}: not an object"
        fields = typing.get_type_hints(hint)
        unknown = set(value) - set(fields)
        missing = hint.__required_keys__ - set(value)
        if unknown or missing:
            return f"{where}: {hint.__name__} unknown keys {sorted(unknown)}, missing {sorted(missing)}"
        return next((f for key in value if (f := why_not(value[key], fields[key], f"{where}.{key}"))), None)
    allowed = JSON_SCALARS[hint]
    # bool is an int in Python, not in JSON.
    if isinstance(value, bool) and bool not in allowed:
        return f"{where}: {value!r} is not a {hint.__name__}"
    return None if isinstance(value, allowed) else f"{where}: {value!r} is not a {hint.__name__}"
