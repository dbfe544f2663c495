"""The host firewall that the README gives for the systemd host loads with
this release's nft (the plain suites run on Debian 12 and again in the
Debian 13 stage), in a network namespace of the test's own: the machine's
rules are never touched. That players get through it is the booted unit's
test."""

from conftest import readme_firewall
from footprint import sh


def test_the_readme_firewall_loads(tmp_path):
    rules = readme_firewall()
    assert "tcp dport 25565 accept" in rules
    path = tmp_path / "firewall.nft"
    path.write_text(rules)
    r = sh("unshare", "--net", "sh", "-ec", 'nft -f "$1"; nft list ruleset', "firewall", path, check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "tcp dport 25565 accept" in r.stdout and "policy drop" in r.stdout, r.stdout
