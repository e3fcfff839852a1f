"""Wording the stages' summary lines share."""


def plural(n, word, words=None):
    return f"{n:,} {word if n == 1 else words or word + 's'}"


def agreeing(n, word, verb, verb_plural, words=None):
    """The count, its noun and a verb that agrees: "1 cell passes", "0 cells pass"."""
    return f"{plural(n, word, words)} {verb if n == 1 else verb_plural}"
