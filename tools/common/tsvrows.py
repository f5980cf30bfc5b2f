"""The rows of a tab-separated table with a header line, as dictionaries (lines starting with # and blank
lines are skipped). Shared by the preset-table generators."""


def rows(path):
    header = None
    for line in open(path):
        if line.startswith('#') or not line.strip():
            continue
        cells = line.rstrip('\n').split('\t')
        if header is None:
            header = cells
            continue
        yield dict(zip(header, cells))
