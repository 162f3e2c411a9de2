package ferrolt;

/**
 * The tool of a test runtime home: prints its class path and its arguments,
 * then exits with the status named by TOOL_EXIT_STATUS (0 when unset).
 */
public final class Main {
    public static void main(String[] args) {
        System.out.println("tool class path = " + System.getProperty("java.class.path"));
        for (int i = 0; i < args.length; i++) {
            System.out.println("tool argument[" + i + "] = " + args[i]);
        }
        String status = System.getenv("TOOL_EXIT_STATUS");
        System.exit(status == null ? 0 : Integer.parseInt(status));
    }
}
