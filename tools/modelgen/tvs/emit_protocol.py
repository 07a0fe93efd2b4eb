"""Placeholder."""

def emit(model, f, prefix, include_of):
    return {}
