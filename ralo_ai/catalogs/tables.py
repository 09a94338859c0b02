#!/usr/bin/env python3
"""Build step: turns the catalog JSON files into constant C++ tables.

    tables.py <output.inc> <catalog dir> <provider>...

Reading 1.6 MB of catalog JSON cost a process more than ten milliseconds at
its first registry load; these tables hold the same models as plain constant
data, which the library turns into model records without parsing anything.
The models come out exactly as the library's own catalog reader gives them:
groups and entries sorted by key bytes, image and classifier entries left
out, unknown fields ignored. A unit test compares both for every catalog, so
a difference between this script and the reader fails the build's tests.
Anything this script does not expect is an error, never a guess.
"""

import json
import math
import sys
from pathlib import Path

OPT_BOOL = {None: "-1", False: "0", True: "1"}
COMPAT_BOOLS = [
    "supportsDeveloperRole", "supportsReasoningEffort", "supportsUsageInStreaming",
    "supportsFinishReason", "requiresReasoningContentOnAssistantMessages",
    "supportsMaxOutputTokens", "forceAdaptiveThinking", "supportsTemperature",
    "supportsMidConvoEffort", "allowEmptySignature", "sendSessionAffinityHeaders",
]
COMPAT_TEXTS = ["thinkingFormat", "maxTokensField", "sessionAffinityFormat"]
U64_MAX = 2**64 - 1


class CatalogError(Exception):
    pass


class Strings:
    """One pool of every text, each stored once. Tables refer to a text by
    offset and length rather than by pointer, so the tables need no load-time
    relocation and stay in read-only pages shared by every process."""

    def __init__(self):
        self.data = bytearray()
        self.at = {}

    def ref(self, value):
        if not isinstance(value, str):
            raise CatalogError(f"expected a string, got {value!r}")
        data = value.encode("utf-8")
        if data not in self.at:
            self.at[data] = len(self.data)
            self.data += data
        return f"{{{self.at[data]}, {len(data)}}}"

    def literal_lines(self):
        pieces, current = [], []
        for byte in self.data:
            if 0x20 <= byte < 0x7F and byte not in b'"\\?':
                current.append(chr(byte))
            else:
                # Always three octal digits, so a following digit never joins the escape.
                current.append(f"\\{byte:03o}")
            if len(current) >= 120:
                pieces.append('"' + "".join(current) + '"')
                current = []
        pieces.append('"' + "".join(current) + '"')
        return pieces


STRINGS = Strings()
text = STRINGS.ref


def number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise CatalogError(f"expected a number, got {value!r}")
    value = float(value)
    if not math.isfinite(value):
        raise CatalogError(f"expected a finite number, got {value!r}")
    # A hexadecimal literal is exact: no second rounding by the compiler.
    return float.hex(value)


def unsigned(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= U64_MAX:
        raise CatalogError(f"expected an unsigned integer, got {value!r}")
    return f"{value}ULL"


def signed(value):
    if isinstance(value, bool) or not isinstance(value, int) or not -(2**63) <= value < 2**63:
        raise CatalogError(f"expected an integer, got {value!r}")
    return f"{value}LL" if value != -(2**63) else "(-9223372036854775807LL - 1)"


def boolean(value):
    if not isinstance(value, bool):
        raise CatalogError(f"expected a boolean, got {value!r}")
    return "true" if value else "false"


def obj(value):
    if not isinstance(value, dict):
        raise CatalogError(f"expected a map, got {value!r}")
    return value


def sorted_items(value):
    # Key bytes order: UTF-8 keeps code point order.
    return sorted(obj(value).items(), key=lambda item: item[0].encode("utf-8"))


def optional(value, convert):
    """(present, value) for a field where null counts as missing."""
    return (False, None) if value is None else (True, convert(value))


class Tables:
    def __init__(self):
        self.rows = []
        self.inputs = []
        self.tiers = []
        self.compats = []
        self.levels = []
        self.headers = []
        self.sampling = []
        self.catalogs = []

    def model(self, entry):
        m = obj(entry)
        for key in ("id", "api", "provider", "baseUrl"):
            if key not in m:
                raise CatalogError(f"missing field `{key}`")
        row = {
            "id": text(m["id"]),
            "name": text(m.get("name", "")),
            "api": text(m["api"]),
            "provider": text(m["provider"]),
            "base_url": text(m["baseUrl"]),
            "reasoning": boolean(m.get("reasoning", False)),
            "context_window": unsigned(m.get("contextWindow", 128000)),
            "max_tokens": unsigned(m.get("maxTokens", 16384)),
        }
        inputs = m.get("input", ["text"])
        if not isinstance(inputs, list):
            raise CatalogError(f"expected a list, got {inputs!r}")
        row["input"] = (len(self.inputs), len(inputs))
        self.inputs.extend(text(kind) for kind in inputs)

        cost = obj(m.get("cost", {"input": 0, "output": 0}))
        for key in ("input", "output"):
            if key not in cost:
                raise CatalogError(f"missing field `{key}` in the cost")
        row["cost"] = [number(cost[k]) if k in cost else "0.0"
                       for k in ("input", "output", "cacheRead", "cacheWrite")]
        tiers = cost.get("tiers", [])
        if not isinstance(tiers, list):
            raise CatalogError(f"expected a list, got {tiers!r}")
        row["tiers"] = (len(self.tiers), len(tiers))
        for tier in tiers:
            tier = obj(tier)
            for key in ("inputTokensAbove", "input", "output"):
                if key not in tier:
                    raise CatalogError(f"missing field `{key}` in a cost tier")
            self.tiers.append("{" + ", ".join([unsigned(tier["inputTokensAbove"])] + [
                number(tier[k]) if k in tier else "0.0" for k in ("input", "output", "cacheRead", "cacheWrite")
            ]) + "}")

        cache = m.get("promptCache")
        if cache is None:
            row["prompt_cache"] = "false, false, 0, false, 0"
        else:
            cache = obj(cache)
            short = optional(cache.get("short"), unsigned)
            long_ = optional(cache.get("long"), unsigned)
            row["prompt_cache"] = (f"true, {boolean(short[0])}, {short[1] or 0}, "
                                   f"{boolean(long_[0])}, {long_[1] or 0}")

        compat = m.get("compat")
        if compat is None:
            row["compat"] = "-1"
        else:
            compat = obj(compat)
            for key in COMPAT_BOOLS:
                if compat.get(key) is not None:
                    boolean(compat[key])
            bools = ", ".join(OPT_BOOL[compat.get(key)] for key in COMPAT_BOOLS)
            texts = ", ".join(
                "{false, {0, 0}}" if compat.get(key) is None else "{true, " + text(compat[key]) + "}"
                for key in COMPAT_TEXTS)
            priority = compat.get("vllmPriority")
            prio = "{false, 0}" if priority is None else "{true, " + signed(priority) + "}"
            row["compat"] = str(len(self.compats))
            self.compats.append("{{" + bools + "}, {" + texts + "}, " + prio + "}")

        levels = sorted_items(m.get("thinkingLevelMap", {}))
        row["levels"] = (len(self.levels), len(levels))
        for key, value in levels:
            self.levels.append("{" + text(key) + ", " + ("false, {0, 0}" if value is None else "true, " + text(value)) + "}")

        headers = sorted_items(m.get("headers", {}))
        row["headers"] = (len(self.headers), len(headers))
        for key, value in headers:
            self.headers.append("{" + text(key) + ", " + text(value) + "}")

        sampling = sorted_items(m.get("samplingParams", {}))
        row["sampling"] = (len(self.sampling), len(sampling))
        for key, value in sampling:
            self.sampling.append("{" + text(key) + ", " + text(json.dumps(value, ensure_ascii=False, separators=(",", ":"))) + "}")
        self.rows.append(row)

    def catalog(self, provider, data):
        first = len(self.rows)
        for _kind, group in sorted_items(data):
            for key, entry in sorted_items(group):
                if isinstance(entry, dict) and isinstance(entry.get("type"), str) and entry["type"] != "chat":
                    continue
                try:
                    # A look-up by provider builds only the catalog named
                    # after it, so a catalog holds that provider's models only.
                    if isinstance(entry, dict) and entry.get("provider") != provider:
                        raise CatalogError(f"provider {entry.get('provider')!r} in the catalog of another")
                    self.model(entry)
                except CatalogError as e:
                    raise CatalogError(f"{provider}: {key}: {e}") from None
        self.catalogs.append((provider, first, len(self.rows) - first))

    def render(self):
        def span(pair):
            return f"{{{pair[0]}, {pair[1]}}}"

        def array(name, kind, items):
            # A zero-length array is not allowed: keep one unused element.
            body = items or ["{}"]
            return [f"constexpr {kind} {name}[] = {{"] + [f"    {item}," for item in body] + ["};", ""]

        lines = ["// Generated by ralo_ai/catalogs/tables.py from the catalog files; do not edit.", ""]
        lines.append("constexpr char STRINGS[] =")
        lines += ["    " + piece for piece in STRINGS.literal_lines()]
        lines += ["    ;", ""]
        lines += array("INPUTS", "Str", self.inputs)
        lines += array("TIERS", "TierRow", self.tiers)
        lines += array("COMPATS", "CompatRow", self.compats)
        lines += array("LEVELS", "LevelRow", self.levels)
        lines += array("HEADERS", "PairRow", self.headers)
        lines += array("SAMPLING", "PairRow", self.sampling)
        rows = []
        for r in self.rows:
            rows.append("{" + ", ".join([
                r["id"], r["name"], r["api"], r["provider"], r["base_url"], r["reasoning"],
                span(r["input"]), "{" + ", ".join(r["cost"]) + "}", span(r["tiers"]),
                "{" + r["prompt_cache"] + "}", r["context_window"], r["max_tokens"], r["compat"],
                span(r["levels"]), span(r["headers"]), span(r["sampling"]),
            ]) + "}")
        lines += array("MODELS", "ModelRow", rows)
        lines += array("CATALOG_ROWS", "CatalogRows",
                       [f'{{"{p}", {first}, {count}}}' for p, first, count in self.catalogs])
        return "\n".join(lines) + "\n"


def main():
    output, directory, providers = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3:]
    tables = Tables()
    for provider in providers:
        data = json.loads((directory / f"{provider}.json").read_bytes())
        try:
            tables.catalog(provider, data)
        except CatalogError as e:
            sys.exit(f"tables.py: {e}")
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(tables.render(), encoding="ascii")


if __name__ == "__main__":
    main()
