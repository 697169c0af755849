"""The workflow's settings: every config key with its type and range, checked
once when the workflow starts, and the per-sample columns of the sample sheet
that override some of them.

check_config(config) returns the settings as typed values or raises
SettingError with one line naming the key; check_value(key, text) does the
same for one sheet cell. Nothing else reads the config.
"""
import re


class SettingError(Exception):
    """A setting that is missing, of the wrong type or out of range."""


# A chromosome name, optionally :BEG or :BEG-END (1-based), as corvex -r takes it.
REGION = re.compile(r"[^\s:,-][^\s:]*(:[0-9][0-9,]*(-[0-9][0-9,]*)?)?\Z")


def _whole(value, low, high):
    if isinstance(value, bool):
        raise ValueError
    if isinstance(value, str):
        if not re.fullmatch(r"[0-9]+", value.strip()):
            raise ValueError
        value = int(value)
    if not isinstance(value, int) or value < low or (high is not None and value > high):
        raise ValueError
    return value


def _number(value, low, high, low_open):
    if isinstance(value, bool):
        raise ValueError
    if isinstance(value, str):
        value = float(value)  # ValueError on anything but a number
    if not isinstance(value, (int, float)) or value != value or value > high:
        raise ValueError
    if value < low or (low_open and value == low):
        raise ValueError
    return float(value)


def _switch(value):
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in ("true", "yes", "1"):
        return True
    if text in ("false", "no", "0"):
        return False
    raise ValueError


def path_fault(text):
    """Why TEXT cannot be a file name here, or None: a leading '-' reads as an
    option, '{' or '}' as a Snakemake wildcard, and a tab or line break breaks
    the tables and commands it goes into."""
    if text.startswith("-"):
        return "starts with '-' (write ./%s)" % text
    if "{" in text or "}" in text:
        return "holds '{' or '}'"
    if any(c in text for c in "\t\n\r"):
        return "holds a tab or a line break"
    return None


def _path(value, optional):
    if value is None:
        value = ""
    if not isinstance(value, str) or (value == "" and not optional):
        raise ValueError
    if value and path_fault(value):
        raise ValueError
    return value


def _matching(value, pattern):
    """A list (YAML, or words of one string; empty: none) of strings that all
    match PATTERN."""
    if value in (None, ""):
        return []
    items = value.split() if isinstance(value, str) else value
    if not isinstance(items, list) or not all(isinstance(r, str) and pattern.match(r) for r in items):
        raise ValueError
    return list(items)


def _regions(value):
    return _matching(value, REGION)


# A comparison of two conditions of the sheet: BASELINE:OTHER.
COMPARISON = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]*):([A-Za-z0-9][A-Za-z0-9._-]*)\Z")


def _comparisons(value):
    pairs = [tuple(c.split(":")) for c in _matching(value, COMPARISON)]  # names hold no ":"
    if any(a == b for a, b in pairs) or len(set(pairs)) != len(pairs):
        raise ValueError
    return pairs


def whole(low, high=None):
    rule = "a whole number >= %d" % low if high is None else "a whole number from %d to %d" % (low, high)
    return (lambda v: _whole(v, low, high)), rule


def number(low, high, low_open=False):
    rule = "a number %s %g and <= %g" % (">" if low_open else ">=", low, high)
    return (lambda v: _number(v, low, high, low_open)), rule


def choice(*names):
    def pick(v):
        if v not in names:
            raise ValueError
        return v
    return pick, "one of " + ", ".join(names)


SWITCH = (_switch, "true or false")
PATH = ((lambda v: _path(v, False)), "a file name not starting with '-' and without tabs, line breaks, '{' or '}'")
OPTIONAL_PATH = ((lambda v: _path(v, True)), "empty, or " + PATH[1])
OPTIONAL_WHOLE = ((lambda v: None if v in (None, "") else _whole(v, 0, None)), "empty, or a whole number >= 0")

# key: (check, what it must be). The defaults are in config.yaml.
CONFIG = {
    "samples": PATH,
    "candidates": OPTIONAL_PATH,
    "reference": OPTIONAL_PATH,
    "annotation": OPTIONAL_PATH,
    "known": OPTIONAL_PATH,
    "calls": choice("pooled", "per_sample"),
    "corvex": PATH,
    "corvex_candidates": PATH,
    "corvex_report": OPTIONAL_PATH,
    "min_reads": whole(0),
    "min_mapping_quality": whole(0, 255),
    "min_base_quality": whole(0, 255),
    "max_depth_per_file": whole(0),
    "skip_supplementary": SWITCH,
    "min_partner_alt": OPTIONAL_WHOLE,
    "regions": (_regions, "a list of regions CHR, CHR:BEG or CHR:BEG-END"),
    "threads": whole(1, 1024),
    "mip_threshold": number(0, 1),
    "z_threshold": number(-1e9, 1e9),
    "allow_hint_mismatch": SWITCH,
    "comparisons": (_comparisons, "a list of distinct comparisons BASELINE:OTHER of two different conditions"),
    "differential_min_depth": whole(1),
    "differential_min_samples": whole(1),
    "differential_alpha": number(0, 1, low_open=True),
    "bytes_per_record": number(0, 1e9, low_open=True),
    "mem_mb_base": number(0, 1e9),
    "mem_bytes_per_record": number(0, 1e9),
    "mem_bytes_per_site": number(0, 1e9),
    "mem_bytes_per_pair": number(0, 1e9),
    "pair_span": whole(1, 10**7),
    "runtime_min_base": number(0, 1e9),
    "runtime_min_per_million_records": number(0, 1e9),
}

# Sheet columns that override a config key for one sample (empty: the cohort's value).
SAMPLE_OVERRIDES = ("min_reads", "min_mapping_quality", "min_base_quality", "max_depth_per_file",
                    "skip_supplementary", "min_partner_alt")


def check_value(key, value):
    """VALUE of KEY as its typed value; SettingError names the key and the rule."""
    check, rule = CONFIG[key]
    try:
        return check(value)
    except (ValueError, TypeError):
        raise SettingError("%s must be %s, not %r" % (key, rule, value))


def check_config(config):
    """The typed settings of a config dict; refuses unknown and missing keys."""
    unknown = sorted(k for k in config if k not in CONFIG)
    if unknown:
        raise SettingError("unknown setting %s (the settings are listed in config.yaml)" % unknown[0])
    missing = [k for k in CONFIG if k not in config]
    if missing:
        raise SettingError("setting %s is missing" % missing[0])
    return {key: check_value(key, config[key]) for key in CONFIG}


def corvex_options(settings):
    """The corvex options that the settings give (a list of arguments),
    the defaults left out so that an older corvex runs unchanged."""
    options = ["-m", str(settings["min_reads"])]
    if settings["min_mapping_quality"]:
        options += ["--min-mapping-quality", str(settings["min_mapping_quality"])]
    if settings["min_base_quality"]:
        options += ["--min-base-quality", str(settings["min_base_quality"])]
    if settings["max_depth_per_file"] != 250:
        options += ["--max-depth-per-file", str(settings["max_depth_per_file"])]
    if settings["skip_supplementary"]:
        options.append("--skip-supplementary")
    if settings["min_partner_alt"] is not None:
        options += ["--min-partner-alt", str(settings["min_partner_alt"])]
    for region in settings["regions"]:
        options += ["-r", region]
    return options
