"""The black-box groups, one module each (cli, full_runs, trust_stores,
bare_root, faults, fleet, fresh_roots); what they share is in common, the
runner in runner."""
