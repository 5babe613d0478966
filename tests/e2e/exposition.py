"""A strict reader of the Prometheus text exposition format 0.0.4, written
from the format's description, for checking what GET /metrics answers.

parse(text) returns {family name: Family} and raises ValueError, naming the
line, at the first thing the format does not allow (or that Prometheus
would reject: a repeated series, a family split in two, a histogram whose
buckets are not cumulative or lack +Inf)."""

import math
import re

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
FLOAT = r"[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?|Inf|NaN)"
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")


class Family:
    def __init__(self, name):
        self.name = name
        self.help = None
        self.type = None
        self.samples = []  # (sample name, {label: value}, float)

    def __repr__(self):
        return f"Family({self.name}, {self.type}, {len(self.samples)} samples)"


def _unescape(text, allowed, line_no):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in allowed:
                raise ValueError(f"line {line_no}: bad escape in {text!r}")
            out.append({"\\": "\\", "n": "\n", '"': '"'}[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _value(text, line_no):
    if not re.fullmatch(FLOAT, text):
        raise ValueError(f"line {line_no}: bad value {text!r}")
    return float(text)


def _labels(text, line_no):
    """Reads `{a="b",...}` from the start of text; returns (labels, rest)."""
    labels, i = {}, 1
    while True:
        if text[i:i + 1] == "}":
            return labels, text[i + 1:]
        m = re.match(LABEL, text[i:])
        if not m:
            raise ValueError(f"line {line_no}: bad label name at {text[i:]!r}")
        name = m.group(0)
        i += len(name)
        if text[i:i + 2] != '="':
            raise ValueError(f"line {line_no}: expected =\" after {name}")
        i += 2
        j = i
        while j < len(text) and text[j] != '"':
            if text[j] == "\n":
                raise ValueError(f"line {line_no}: line feed in a label value")
            j += 2 if text[j] == "\\" else 1
        if j >= len(text):
            raise ValueError(f"line {line_no}: unterminated label value")
        if name in labels:
            raise ValueError(f"line {line_no}: label {name} twice")
        labels[name] = _unescape(text[i:j], '\\"n', line_no)
        i = j + 1
        if text[i:i + 1] == ",":
            i += 1
        elif text[i:i + 1] != "}":
            raise ValueError(f"line {line_no}: expected , or }} after label {name}")


def _family_of(sample_name, families):
    for suffix in ("_bucket", "_sum", "_count"):
        base = sample_name[:-len(suffix)] if sample_name.endswith(suffix) else None
        if base and base in families and families[base].type in ("histogram", "summary"):
            return base
    return sample_name


def parse(text):
    if text and not text.endswith("\n"):
        raise ValueError("the text does not end with a line feed")
    families, order, seen_series, closed = {}, [], set(), set()
    current = None
    for line_no, line in enumerate(text.split("\n")[:-1], 1):
        if "\r" in line:
            raise ValueError(f"line {line_no}: carriage return")
        if line.strip() == "":
            continue
        if line.startswith("#"):
            m = re.fullmatch(r"# (HELP|TYPE) (" + NAME + r")(?: (.*))?", line)
            if not m:
                continue  # any other comment
            kind, name, rest = m.group(1), m.group(2), m.group(3) or ""
            if name in closed or (name in families and current != name and families[name].samples):
                raise ValueError(f"line {line_no}: {kind} of {name} after its samples")
            fam = families.setdefault(name, Family(name))
            if name not in order:
                order.append(name)
            if kind == "HELP":
                if fam.help is not None:
                    raise ValueError(f"line {line_no}: second HELP for {name}")
                fam.help = _unescape(rest, "\\n", line_no)
            else:
                if fam.type is not None:
                    raise ValueError(f"line {line_no}: second TYPE for {name}")
                if fam.samples:
                    raise ValueError(f"line {line_no}: TYPE of {name} after its samples")
                if rest not in TYPES:
                    raise ValueError(f"line {line_no}: unknown type {rest!r}")
                fam.type = rest
            if current is not None and current != name:
                closed.add(current)
            current = name
            continue
        m = re.match(NAME, line)
        if not m:
            raise ValueError(f"line {line_no}: bad metric name in {line!r}")
        sample_name, rest = m.group(0), line[len(m.group(0)):]
        labels = {}
        if rest.startswith("{"):
            labels, rest = _labels(rest, line_no)
        parts = rest.split(" ")
        if len(parts) not in (2, 3) or parts[0] != "":
            raise ValueError(f"line {line_no}: expected one blank, a value and maybe a timestamp: {line!r}")
        value = _value(parts[1], line_no)
        if len(parts) == 3 and not re.fullmatch(r"-?\d+", parts[2]):
            raise ValueError(f"line {line_no}: bad timestamp {parts[2]!r}")
        fam_name = _family_of(sample_name, families)
        if fam_name in closed:
            raise ValueError(f"line {line_no}: {fam_name} continues after another family")
        if current is not None and current != fam_name:
            closed.add(current)
        current = fam_name
        fam = families.setdefault(fam_name, Family(fam_name))
        if fam_name not in order:
            order.append(fam_name)
        if fam.type in (None, "untyped", "counter", "gauge") and sample_name != fam_name:
            raise ValueError(f"line {line_no}: sample {sample_name} in family {fam_name}")
        if fam.type == "counter" and not (value >= 0 or math.isnan(value)):
            raise ValueError(f"line {line_no}: negative counter {line!r}")
        series = (sample_name, tuple(sorted(labels.items())))
        if series in seen_series:
            raise ValueError(f"line {line_no}: series repeated: {line!r}")
        seen_series.add(series)
        fam.samples.append((sample_name, labels, value))
    for fam in families.values():
        if fam.type == "histogram":
            _check_histogram(fam)
    return families


def _check_histogram(fam):
    groups = {}
    for name, labels, value in fam.samples:
        key = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        g = groups.setdefault(key, {"buckets": [], "sum": None, "count": None})
        if name == fam.name + "_bucket":
            if "le" not in labels:
                raise ValueError(f"{fam.name}: bucket without le")
            g["buckets"].append((_value(labels["le"], 0), value))
        elif name == fam.name + "_sum":
            g["sum"] = value
        elif name == fam.name + "_count":
            g["count"] = value
        else:
            raise ValueError(f"{fam.name}: stray sample {name}")
    for key, g in groups.items():
        les = [le for le, _ in g["buckets"]]
        counts = [c for _, c in g["buckets"]]
        if not les or les[-1] != math.inf:
            raise ValueError(f"{fam.name}{dict(key)}: no +Inf bucket last")
        if les != sorted(les) or len(set(les)) != len(les):
            raise ValueError(f"{fam.name}{dict(key)}: le not increasing")
        if counts != sorted(counts):
            raise ValueError(f"{fam.name}{dict(key)}: buckets not cumulative")
        if g["count"] is None or g["sum"] is None:
            raise ValueError(f"{fam.name}{dict(key)}: _sum or _count missing")
        if counts[-1] != g["count"]:
            raise ValueError(f"{fam.name}{dict(key)}: +Inf bucket {counts[-1]} != _count {g['count']}")


def value(families, name, **labels):
    """The value of the one sample `name` with exactly these labels."""
    fam = families[_family_of(name, families)]
    found = [v for n, l, v in fam.samples if n == name and l == labels]
    if len(found) != 1:
        raise KeyError(f"{name}{labels}: {len(found)} samples")
    return found[0]
