"""Wording the stages' summary lines share."""


def plural(n, word, words=None):
    return f"{n:,} {word if n == 1 else words or word + 's'}"
