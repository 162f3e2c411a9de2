package calc;

/**
 * Reads an expression of numbers, + - * / and parentheses, with the usual
 * precedence, by recursive descent:
 *
 * <pre>
 *   sum     = product { ("+" | "-") product }
 *   product = factor { ("*" | "/") factor }
 *   factor  = number | "(" sum ")" | "-" factor
 * </pre>
 */
public final class Parser {
    private final String text;
    private int position;

    private Parser(String text) {
        this.text = text;
    }

    public static Expr parse(String text) {
        Parser parser = new Parser(text);
        Expr expr = parser.sum();
        parser.skipSpaces();
        if (parser.position != text.length())
            throw new IllegalArgumentException("unexpected '" + text.charAt(parser.position) + "'");
        return expr;
    }

    private Expr sum() {
        Expr expr = product();
        for (char c = peek(); c == '+' || c == '-'; c = peek()) {
            position++;
            expr = new Expr.Binary(c, expr, product());
        }
        return expr;
    }

    private Expr product() {
        Expr expr = factor();
        for (char c = peek(); c == '*' || c == '/'; c = peek()) {
            position++;
            expr = new Expr.Binary(c, expr, factor());
        }
        return expr;
    }

    private Expr factor() {
        char c = peek();
        if (c == '(') {
            position++;
            Expr inner = sum();
            if (peek() != ')') throw new IllegalArgumentException("missing ')'");
            position++;
            return inner;
        }
        if (c == '-') {
            position++;
            return new Expr.Binary('-', new Expr.Number(0), factor());
        }
        int start = position;
        while (position < text.length()
               && (Character.isDigit(text.charAt(position)) || text.charAt(position) == '.')) {
            position++;
        }
        if (start == position) throw new IllegalArgumentException("a number expected at " + start);
        return new Expr.Number(Double.parseDouble(text.substring(start, position)));
    }

    private char peek() {
        skipSpaces();
        return position < text.length() ? text.charAt(position) : '\0';
    }

    private void skipSpaces() {
        while (position < text.length() && text.charAt(position) == ' ') position++;
    }
}
