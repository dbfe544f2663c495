"""The manual page quelvane(8): the build turns docs/quelvane.8.scd into roff;
man renders it without a warning, and it documents every log message and
configuration key that the program's source holds, and every line that the
systemd service's helpers write to its log."""

import re

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, manual_phrases, render_manual

PAGE = BUILD_DIR / "docs" / "quelvane.8"


@pytest.fixture(scope="module")
def page():
    assert PAGE.is_file(), f"{PAGE} was not built: is scdoc installed (scripts/install-deps.sh --test)?"
    return PAGE


# The page renders with no warning from man or groff, and has the sections an
# operator looks for. A page with an unknown request does draw a warning, so
# the check can fail.
def test_renders_without_warnings(page, tmp_path):
    status, text, warnings = render_manual(page)
    assert status == 0 and warnings == "", warnings
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMAND LINE", "CONFIGURATION", "ROUTING", "LOG",
                    "EXIT STATUS", "LIMITS", "FILES", "EXAMPLES"):
        assert re.search(rf"^{heading}$", text, re.M), f"section {heading} missing"
    assert "quelvane [config-file]" in manual_phrases(text)

    broken = tmp_path / "broken.8"
    broken.write_text(page.read_text().replace(".SH DESCRIPTION", ".SH DESCRIPTION\n.NOSUCHMACRO x\n\\[nosuchglyph]", 1))
    status, _, warnings = render_manual(broken)
    assert warnings != "", "a page with an unknown macro and glyph rendered without a warning"


def source_formats():
    """The message formats that reach the log: logf/fatalf calls, the start-up
    summary, and the error texts built by the handshake capture, the listener
    and the dialler (which follow a log line's colon)."""
    formats = set()
    for path in (SOURCE_DIR / "src").rglob("*.cpp"):
        text = path.read_text()
        formats.update(re.findall(r'\b(?:logf|fatalf)\(\s*"((?:[^"\\]|\\.)*)"', text))
        if path.name in ("decode.cpp",) and path.parent.name == "config":
            formats.update(re.findall(r'lines\.push_back\((?:fmt::format\()?"((?:[^"\\]|\\.)*)"', text))
        if path.name in ("handshake.cpp", "decode.cpp", "listener.cpp", "dial.cpp", "resolver.cpp") \
                and path.parent.name in ("protocol", "server", "forward", "names"):
            formats.update(re.findall(r'\bwrapError\(\s*(?:fmt::format\()?"((?:[^"\\]|\\.)*)"', text))
            formats.update(re.findall(r'\bmakeError\(\s*fmt::format\("((?:[^"\\]|\\.)*)"', text))
    # The texts of a read that ends or times out, which follow "read: ".
    header = (SOURCE_DIR / "src" / "protocol" / "handshake.hpp").read_text()
    formats.update(re.findall(r'constexpr const char\* k\w+ = "((?:[^"\\]|\\.)*)"', header))
    return formats


def fragments(fmt):
    """The literal parts of a format, without placeholders, that say something."""
    parts = [p.strip() for p in fmt.replace("\\n", "").split("{}")]
    return [p for p in parts if sum(c.isalnum() for c in p) >= 3]


# Every message format of the program and every configuration key appears in
# the page (the literal parts of each format, in the page's rendered text).
def test_documents_every_log_message_and_key(page):
    _, text, _ = render_manual(page, width=200)
    text = manual_phrases(text)
    formats = source_formats()
    assert any("routing" in f for f in formats) and any("starting on" in f for f in formats), formats
    missing = sorted({frag for f in formats for frag in fragments(f) if frag not in text})
    assert missing == [], f"in the program's log but not in the manual: {missing}"

    decode = (SOURCE_DIR / "src" / "config" / "decode.cpp").read_text()
    keys = re.findall(r'\{"(\w+)", Field::', decode)
    assert set(keys) >= {"listen", "routes", "default", "logLevel", "serverAddress", "backend"}, keys
    for key in keys:
        assert re.search(rf"\b{key}\b", text), f"configuration key {key} not in the manual"


def helper_formats():
    """The lines that the systemd service's helpers write to its log, as
    formats with {} for what varies: those of the generations program (what
    its verbs say, in generation/owner.cpp, and the line of a reload cut
    short), and those of the steering helper and the drain waiter, with the
    prefix that their lines carry."""
    formats = set()
    owner = (SOURCE_DIR / "src" / "generation" / "owner.cpp").read_text()
    # A line split over several literals is one format.
    for call in re.findall(r'\bsay\(\s*(?:fmt::format\()?((?:"(?:[^"\\]|\\.)*"\s*)+)', owner):
        formats.add("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', call)))
    main = (SOURCE_DIR / "src" / "generation" / "owner_main.cpp").read_text()
    formats.update(line.rstrip("\\n") for line in re.findall(r'char line\[\] = "((?:[^"\\]|\\.)*)"', main))
    for helper in ("steer", "drain"):
        text = (SOURCE_DIR / "src" / helper / "main.cpp").read_text()
        formats.update(re.findall(r'\b(?:say|fail)\(\s*(?:fmt::format\()?"((?:[^"\\]|\\.)*)"', text))
        for fmt in re.findall(r'\bfprintf\(\s*stderr,\s*"((?:[^"\\]|\\.)*)"', text):
            formats.add(re.sub(r"%[a-z]+", "{}", fmt))
        formats.update(re.findall(r'"(quelvane-[a-z]+: )', text))
    return formats


# Every line that the service's helpers write (the literal parts of each),
# which journalctl shows beside quelvane's own, is in the page.
def test_documents_the_service_lines(page):
    _, text, _ = render_manual(page, width=200)
    text = manual_phrases(text)
    formats = helper_formats()
    assert {"quelvane-steer: ", "quelvane-drain: "} <= formats, formats
    assert any("takes new connections" in f for f in formats) and any("stopped" in f for f in formats), formats
    missing = sorted({frag for f in formats for frag in fragments(f) if frag not in text})
    assert missing == [], f"in the service's log but not in the manual: {missing}"
