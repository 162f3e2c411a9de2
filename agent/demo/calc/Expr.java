package calc;

/** An arithmetic expression: a number, or an operator applied to two expressions. */
public sealed interface Expr permits Expr.Number, Expr.Binary {
    double value();

    /** A literal number. */
    record Number(double number) implements Expr {
        @Override
        public double value() {
            return number;
        }
    }

    /** Two expressions joined by one of + - * /. */
    record Binary(char operator, Expr left, Expr right) implements Expr {
        @Override
        public double value() {
            double a = left.value(), b = right.value();
            return switch (operator) {
                case '+' -> a + b;
                case '-' -> a - b;
                case '*' -> a * b;
                case '/' -> a / b;
                default -> throw new IllegalStateException("operator " + operator);
            };
        }
    }
}
