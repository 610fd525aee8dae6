#!/usr/bin/env python3
"""Prints a random table of decimal operations and their results, one case per
line: op, operands and the expected text, separated by tabs. The decimal test
reads it and checks every line. Usage: decimal_vectors.py COUNT SEED"""
import decimal
import random
import sys

CTX = decimal.Context(prec=28, rounding=decimal.ROUND_HALF_EVEN, Emin=-999999, Emax=999999,
                      traps=[decimal.InvalidOperation, decimal.DivisionByZero, decimal.Overflow])


def random_decimal(rng):
    kind = rng.random()
    if kind < 0.05:
        return decimal.Decimal((rng.randint(0, 1), (0,), rng.randint(-12, 12)))
    length = rng.choice([1, 1, 2, 3, 5, 8, 12, 19, 20, 27, 28, 29, 30, 38, 39, 45])
    digits = tuple(rng.randint(0, 9) for _ in range(length))
    if kind < 0.15:
        digits = (5,) + tuple(0 for _ in range(length - 1))
    if kind < 0.03 + 0.15 and kind > 0.15:
        exponent = rng.choice([999990, 999972, -999999, -1000010, -1000026, -1000030])
    else:
        exponent = rng.randint(-30, 20)
    return decimal.Decimal((rng.randint(0, 1), digits, exponent))


def text_form(rng, value):
    """The canonical text, or another lexeme of the same value and exponent."""
    sign, digits, exponent = value.as_tuple()
    if rng.random() < 0.7 or abs(exponent) > 40:
        return str(value)
    body = "".join(map(str, digits))
    prefix = "-" if sign else rng.choice(["", "+"])
    if exponent >= 0:
        return prefix + "00" + body + "E+" + str(exponent) if rng.random() < 0.5 else prefix + body + "e" + str(exponent)
    point = len(body) + exponent
    if point <= 0:
        return prefix + "0." + "0" * (-point) + body
    return prefix + body[:point] + "." + body[point:]


def run(op, fn):
    try:
        result = fn()
    except decimal.DecimalException:
        return "error"
    return str(result)


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    decimal.setcontext(CTX)
    out = []
    for _ in range(count):
        a, b = random_decimal(rng), random_decimal(rng)
        ta, tb = text_form(rng, a), text_form(rng, b)
        op = rng.choice(["add", "sub", "mul", "div", "div", "qhe", "qfl", "cmp", "str", "neg", "abs", "flt", "dbl"])
        if op == "add":
            res = run(op, lambda: a + b)
        elif op == "sub":
            res = run(op, lambda: a - b)
        elif op == "mul":
            res = run(op, lambda: a * b)
        elif op == "div":
            res = run(op, lambda: a / b)
        elif op in ("qhe", "qfl"):
            tb = str(decimal.Decimal((0, (1,), rng.randint(-12, 6))))
            b = decimal.Decimal(tb)
            rounding = decimal.ROUND_HALF_EVEN if op == "qhe" else decimal.ROUND_FLOOR
            res = run(op, lambda: a.quantize(b, rounding=rounding))
        elif op == "cmp":
            if rng.random() < 0.3:
                b = a.quantize(decimal.Decimal(1).scaleb(a.as_tuple().exponent - 2)) if abs(a.adjusted()) < 20 and len(a.as_tuple().digits) < 20 else a
                tb = str(b)
            res = str((a > b) - (a < b))
        elif op == "str":
            res = str(a)
        elif op == "neg":
            res = run(op, lambda: -a)
        elif op == "abs":
            res = run(op, lambda: abs(a))
        elif op == "flt":
            x = rng.choice([rng.random(), rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-20, 20), 0.1, 1e16, 100.0])
            ta, tb = x.hex(), "-"
            res = str(decimal.Decimal(repr(x)))
        else:
            tb = "-"
            res = repr(float(a))
        out.append("\t".join([op, ta, tb, res]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
