package jvmdriver;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.spi.ToolProvider;
import java.util.stream.Stream;

/**
 * Runs one fixture program twice, plain and with every class instrumented by
 * the offline tool, and checks that
 *  - both runs print the same and end with the same status,
 *  - the virtual machine verified every rewritten class,
 *  - the tracker's counts are those that the program's expectedCounts()
 *    states (computed from the program's own logic), and that every method
 *    of the fixture that it does not name was neither called nor returned
 *    from; array counts are exact for every type,
 *  - the code checks that expectedCounts() asks for hold,
 *  - with --checker, that the ASM-based FixtureChecker (on that class path,
 *    in a virtual machine of the same runtime) accepts every class written,
 *    the type annotations inside code included; --require-type-annotations
 *    is handed on to it.
 *
 * usage: RunFixture --tool PATH --tracker-classes DIR --classes DIR --main CLASS --work DIR
 *                   [--class-number-start N] [--system-class] [--root-object]
 *                   [--checker CLASSPATH [--require-type-annotations]]
 */
public final class RunFixture {
    private static final String TRACKER = "jvmtest/Tracker";

    private final Map<String, String> options = new HashMap<>();
    private final Set<String> flags = new LinkedHashSet<>();
    private final List<String> failures = new ArrayList<>();
    private Path work, plainClasses, instrumentedClasses;

    public static void main(String[] args) throws Exception {
        RunFixture run = new RunFixture();
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--system-class") || args[i].equals("--root-object")
                    || args[i].equals("--require-type-annotations"))
                run.flags.add(args[i]);
            else run.options.put(args[i], args[++i]);
        }
        run.run();
    }

    private String option(String name) {
        String value = options.get(name);
        if (value == null) throw new IllegalArgumentException("missing " + name);
        return value;
    }

    private void run() throws Exception {
        work = Path.of(option("--work"));
        deleteTree(work);
        Files.createDirectories(work);
        plainClasses = Path.of(option("--classes"));
        instrumentedClasses = work.resolve("instrumented");
        String main = option("--main");

        List<String> tool = new ArrayList<>(List.of(option("--tool"), "--tracker", TRACKER,
                "--class-number-start", options.getOrDefault("--class-number-start", "1"),
                "--manifest", work.resolve("manifest.txt").toString()));
        if (flags.contains("--system-class")) tool.add("--system-class");
        tool.add(plainClasses.toString());
        tool.add(instrumentedClasses.toString());
        Result instrumenting = exec(tool);
        if (instrumenting.status != 0) fail("vellox_instrument_classes failed:\n" + instrumenting.stderr);
        Manifest manifest = Manifest.read(work.resolve("manifest.txt"));
        if (options.containsKey("--checker")) checkWithAsm();

        List<String> jvm = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xshare:off", "-XX:+UnlockDiagnosticVMOptions",
                "-XX:+BytecodeVerificationLocal", "-XX:+BytecodeVerificationRemote"));
        List<String> plainCommand = new ArrayList<>(jvm);
        plainCommand.addAll(List.of("-cp", plainClasses.toString(), main));
        Result plain = exec(plainCommand);

        Path summary = work.resolve("summary.txt");
        Path verifyLog = work.resolve("verification.log");
        List<String> instrumentedCommand = new ArrayList<>(jvm);
        instrumentedCommand.add("-Dvellox.tracker.summary=" + summary);
        instrumentedCommand.add("-Xlog:class+init=info:file=" + verifyLog);
        String classPath = instrumentedClasses.toString();
        if (flags.contains("--root-object")) instrumentedCommand.addAll(patchObject(manifest));
        else classPath += java.io.File.pathSeparator + option("--tracker-classes");
        instrumentedCommand.addAll(List.of("-cp", classPath, main));
        Result instrumented = exec(instrumentedCommand);

        if (plain.status != instrumented.status)
            fail("exit status: plain " + plain.status + ", instrumented " + instrumented.status);
        if (!plain.stdout.equals(instrumented.stdout))
            fail("standard output differs\n--- plain\n" + plain.stdout + "\n--- instrumented\n" + instrumented.stdout);
        if (!plain.stderr.equals(instrumented.stderr))
            fail("standard error differs\n--- plain\n" + plain.stderr + "\n--- instrumented\n" + instrumented.stderr);
        if (!plain.stderr.isEmpty() && plain.status != 0) fail("the plain run failed:\n" + plain.stderr);

        checkVerified(manifest, verifyLog);
        if (!Files.exists(summary)) fail("the tracker wrote no summary");
        else checkExpectations(manifest, Summary.read(summary), expectedCounts(main));

        if (!failures.isEmpty()) {
            failures.forEach(f -> System.err.println("FAIL: " + f));
            System.exit(1);
        }
        System.out.println("ok: " + main + ", " + manifest.classes.size() + " classes");
    }

    private void fail(String message) {
        failures.add(message);
    }

    // ---- the independent check ----

    private void checkWithAsm() throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-cp", option("--checker"), "vellox.corpus.FixtureChecker",
                "--inputs", plainClasses.toString(), "--outputs", instrumentedClasses.toString(),
                "--manifest", work.resolve("manifest.txt").toString(), "--tracker", TRACKER,
                "--classpath", option("--tracker-classes")));
        if (flags.contains("--system-class")) command.add("--system-class");
        if (flags.contains("--require-type-annotations")) command.add("--require-type-annotations");
        Result check = exec(command);
        if (check.status != 0) fail("the ASM check failed:\n" + check.stdout + check.stderr);
        else System.out.print(check.stdout);
    }

    // ---- verification ----

    private void checkVerified(Manifest manifest, Path log) throws IOException {
        Set<String> verified = new java.util.HashSet<>();
        if (Files.exists(log))
            for (String line : Files.readAllLines(log)) {
                int at = line.indexOf("End class verification for: ");
                if (at >= 0) verified.add(line.substring(at + 28).trim());
            }
        boolean rewrittenAny = false;
        for (Manifest.ClassEntry entry : manifest.classes.values()) {
            if (!entry.rewritten) continue;
            rewrittenAny = true;
            String name = entry.name.replace('/', '.');
            // The virtual machine never verifies the root class.
            if (name.equals("java.lang.Object")) continue;
            if (!verified.contains(name)) fail("the virtual machine did not verify " + name);
        }
        if (!rewrittenAny) fail("no class was rewritten");
    }

    // ---- expectations ----

    private String[] expectedCounts(String main) throws Exception {
        System.setProperty("vellox.class.number.start", options.getOrDefault("--class-number-start", "1"));
        System.setProperty("vellox.system.class", flags.contains("--system-class") ? "1" : "0");
        try (URLClassLoader loader = new URLClassLoader(new URL[] {plainClasses.toUri().toURL()},
                ClassLoader.getPlatformClassLoader())) {
            Method method = Class.forName(main, true, loader).getDeclaredMethod("expectedCounts");
            method.setAccessible(true);
            return (String[]) method.invoke(null);
        }
    }

    private void checkExpectations(Manifest manifest, Summary summary, String[] expectations) throws IOException {
        Map<String, Long> expectedMethods = new HashMap<>();
        Map<String, Long> expectedArrays = new HashMap<>();
        for (String line : expectations) {
            String[] f = line.trim().split("\\s+");
            switch (f[0]) {
                case "call", "return" -> {
                    String key = f[0] + " " + manifest.method(f[1], f[2], f[3]);
                    expectedMethods.merge(key, Long.parseLong(f[4]), Long::sum);
                }
                case "array" -> expectedArrays.put(f[1], Long.parseLong(f[2]));
                case "init" -> {
                    long actual = summary.inits.getOrDefault(f[1], 0L);
                    if (actual != Long.parseLong(f[2])) fail(line + ": counted " + actual);
                }
                case "copied" -> checkCopied(manifest, f[1]);
                case "same-code" -> checkSameCode(f[1], f[2], f[3], true);
                case "rewritten" -> checkSameCode(f[1], f[2], f[3], false);
                case "has-opcode" -> checkOpcode(instrumentedClasses, f, true);
                case "lacks-opcode" -> checkOpcode(instrumentedClasses, f, false);
                case "plain-has-opcode" -> checkOpcode(plainClasses, f, true);
                case "plain-lacks-opcode" -> checkOpcode(plainClasses, f, false);
                case "opcode-count" -> checkOpcodeCount(f);
                case "frame-type" -> checkFrameType(instrumentedClasses, f);
                case "plain-frame-type" -> checkFrameType(plainClasses, f);
                case "stack-map" -> checkStackMap(f[1], f[2], f[3]);
                case "switch-at" -> checkSwitchAlignment(f[1], f[2], f[3], Integer.parseInt(f[4]));
                default -> fail("unknown expectation: " + line);
            }
        }
        for (Manifest.ClassEntry entry : manifest.classes.values())
            for (int m = 0; m < entry.methods.size(); m++)
                for (String kind : List.of("call", "return")) {
                    String key = kind + " " + entry.number + " " + m;
                    long expected = expectedMethods.getOrDefault(key, 0L);
                    long actual = summary.methods.getOrDefault(key, 0L);
                    if (expected != actual)
                        fail(kind + " " + entry.name + "." + entry.methods.get(m) + ": expected " + expected
                                + ", counted " + actual);
                }
        Set<String> types = new LinkedHashSet<>(expectedArrays.keySet());
        types.addAll(summary.arrays.keySet());
        for (String type : types) {
            long expected = expectedArrays.getOrDefault(type, 0L), actual = summary.arrays.getOrDefault(type, 0L);
            if (expected != actual) fail("arrays of " + type + ": expected " + expected + ", counted " + actual);
        }
    }

    private ClassFile.Method method(Path root, String className, String name, String descriptor) throws IOException {
        return ClassFile.read(root.resolve(className + ".class")).method(name, descriptor);
    }

    /** A class that the library hands back as nothing is written out as it came in. */
    private void checkCopied(Manifest manifest, String className) throws IOException {
        boolean listed = manifest.classes.values().stream().anyMatch(c -> c.name.equals(className) && !c.rewritten);
        Path file = Path.of(className + ".class");
        if (!listed || !Arrays.equals(Files.readAllBytes(plainClasses.resolve(file)),
                                      Files.readAllBytes(instrumentedClasses.resolve(file))))
            fail(className + " was not copied unchanged");
    }

    private void checkSameCode(String className, String name, String descriptor, boolean same) throws IOException {
        byte[] plain = method(plainClasses, className, name, descriptor).codeAttribute;
        byte[] rewritten = method(instrumentedClasses, className, name, descriptor).codeAttribute;
        if (Arrays.equals(plain, rewritten) != same)
            fail(className + "." + name + descriptor + (same ? " was rewritten; it must keep its input code"
                                                              : " kept its input code; it must be rewritten"));
    }

    /** Looks for a mnemonic in javap's listing of one method. */
    private void checkOpcode(Path root, String[] f, boolean present) {
        int count = countOpcode(root, f);
        if (count >= 0 && (count > 0) != present)
            fail(root.getFileName() + " " + f[1] + "." + f[2] + f[3] + (present ? " has no " : " has ") + f[4]);
    }

    /** opcode-count CLASS NAME DESCRIPTOR MNEMONIC N: the instrumented method holds N of them. */
    private void checkOpcodeCount(String[] f) {
        int count = countOpcode(instrumentedClasses, f), expected = Integer.parseInt(f[5]);
        if (count >= 0 && count != expected)
            fail(f[1] + "." + f[2] + f[3] + " has " + count + " " + f[4] + ", expected " + expected);
    }

    /** How often javap lists the mnemonic in the method; -1 (and a failure) when it lists no such method. */
    private int countOpcode(Path root, String[] f) {
        String className = f[1], name = f[2], descriptor = f[3], mnemonic = f[4];
        StringWriter out = new StringWriter();
        ToolProvider javap = ToolProvider.findFirst("javap").orElseThrow();
        javap.run(new PrintWriter(out), new PrintWriter(out), "-c", "-p", "-s", "-cp", root.toString(), className);
        String binaryName = className.replace('/', '.');
        List<String> lines = out.toString().lines().toList();
        boolean inMethod = false, seen = false;
        int found = 0;
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            if (line.startsWith("  ") && !line.startsWith("   ") && line.contains("(") && i + 1 < lines.size()) {
                String header = line.trim();
                String headerName = header.startsWith("static {}") ? "<clinit>"
                        : header.substring(0, header.indexOf('(')).replaceAll(".*\\s", "");
                if (headerName.equals(binaryName)) headerName = "<init>";
                inMethod = headerName.equals(name) && lines.get(i + 1).trim().equals("descriptor: " + descriptor);
                seen |= inMethod;
            } else if (inMethod && line.matches("\\s+\\d+: " + mnemonic + "\\b.*")) {
                found++;
            }
        }
        if (seen) return found;
        fail("javap lists no " + className + "." + name + descriptor + " in " + root);
        return -1;
    }

    /** The StackMapTable frame at an index has the given frame type. */
    private void checkFrameType(Path root, String[] f) throws IOException {
        byte[] table = method(root, f[1], f[2], f[3]).codeAttributes.get("StackMapTable");
        List<Integer> types = table == null ? List.of() : CodeAlignment.frameTypes(table);
        int index = Integer.parseInt(f[4]), expected = Integer.parseInt(f[5]);
        if (index >= types.size() || types.get(index) != expected)
            fail(root.getFileName() + " " + f[1] + "." + f[2] + f[3] + " frame " + index + ": expected type "
                    + expected + ", frame types " + types);
    }

    /** The input method's first switch stands at an offset of the given remainder modulo 4. */
    private void checkSwitchAlignment(String className, String name, String descriptor, int remainder)
            throws IOException {
        byte[] code = method(plainClasses, className, name, descriptor).code;
        for (int offset : ClassFile.instructionOffsets(code)) {
            int opcode = code[offset] & 0xff;
            if (opcode != 170 && opcode != 171) continue;
            if (offset % 4 != remainder)
                fail(className + "." + name + descriptor + ": switch at " + offset + ", expected " + remainder + " mod 4");
            return;
        }
        fail(className + "." + name + descriptor + " has no switch");
    }

    /** The older StackMap attribute, checked against an alignment of the two codes. */
    private void checkStackMap(String className, String name, String descriptor) throws IOException {
        ClassFile plainClass = ClassFile.read(plainClasses.resolve(className + ".class"));
        ClassFile rewrittenClass = ClassFile.read(instrumentedClasses.resolve(className + ".class"));
        ClassFile.Method plain = plainClass.method(name, descriptor);
        ClassFile.Method rewritten = rewrittenClass.method(name, descriptor);
        byte[] before = plain.codeAttributes.get("StackMap"), after = rewritten.codeAttributes.get("StackMap");
        if (before == null || after == null) {
            fail(className + "." + name + descriptor + " has no StackMap attribute");
            return;
        }
        CodeAlignment alignment = new CodeAlignment(plainClass, plain, rewrittenClass, rewritten, TRACKER);
        byte[] expected = CodeAlignment.mapStackMap(before, alignment);
        if (!Arrays.equals(expected, after))
            fail(className + "." + name + descriptor + " StackMap: expected " + hex(expected) + ", got " + hex(after));
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes) text.append(String.format("%02x", b & 0xff));
        return text.toString();
    }

    // ---- the root class ----

    /**
     * Instruments java/lang/Object from the runtime's own image with the
     * object-init tracker alone and patches it, with the tracker, into java.base.
     */
    private List<String> patchObject(Manifest manifest) throws IOException, InterruptedException {
        Path extracted = work.resolve("jimage");
        Path modules = Path.of(System.getProperty("java.home"), "lib", "modules");
        Result extract = exec(List.of(Path.of(System.getProperty("java.home"), "bin", "jimage").toString(), "extract",
                "--include", "regex:/java.base/java/lang/Object\\.class", "--dir", extracted.toString(),
                modules.toString()));
        Path object = extracted.resolve("java.base/java/lang/Object.class");
        if (extract.status != 0 || !Files.exists(object)) throw new IOException("jimage extract failed: " + extract.stderr);
        Path patch = work.resolve("patch");
        Path rewritten = patch.resolve("java/lang/Object.class");
        Result tool = exec(List.of(option("--tool"), "--tracker", TRACKER, "--trackers", "init", "--system-class",
                "--class-number-start", "0", "--manifest", work.resolve("object-manifest.txt").toString(),
                "--pair", object.toString(), rewritten.toString()));
        if (tool.status != 0) throw new IOException("instrumenting Object failed: " + tool.stderr);
        Manifest objectManifest = Manifest.read(work.resolve("object-manifest.txt"));
        if (!objectManifest.classes.get(0L).rewritten) fail("java/lang/Object was not rewritten");
        checkObjectInit(object, rewritten);
        Path trackerClasses = Path.of(option("--tracker-classes"));
        try (Stream<Path> files = Files.walk(trackerClasses)) {
            for (Path file : files.filter(Files::isRegularFile).toList()) {
                Path target = patch.resolve(trackerClasses.relativize(file).toString());
                Files.createDirectories(target.getParent());
                Files.copy(file, target, StandardCopyOption.REPLACE_EXISTING);
            }
        }
        return List.of("--patch-module", "java.base=" + patch, "--add-exports", "java.base/jvmtest=ALL-UNNAMED");
    }

    /**
     * The virtual machine does not verify java/lang/Object, so its new
     * constructor is checked here: aload_0, invokestatic objectInit, then
     * the input code.
     */
    private void checkObjectInit(Path input, Path output) throws IOException {
        ClassFile before = ClassFile.read(input), after = ClassFile.read(output);
        byte[] in = before.method("<init>", "()V").code, out = after.method("<init>", "()V").code;
        boolean ok = out.length == in.length + 4 && (out[0] & 0xff) == 0x2a && (out[1] & 0xff) == 0xb8
                && Arrays.equals(after.methodRef(((out[2] & 0xff) << 8) | (out[3] & 0xff)),
                                 new String[] {TRACKER, "objectInit"})
                && Arrays.equals(Arrays.copyOfRange(out, 4, out.length), in);
        if (!ok) fail("java/lang/Object.<init> was rewritten as " + hex(out) + " from " + hex(in));
        for (ClassFile.Method method : before.methods.values()) {
            if (method.name.equals("<init>") || method.codeAttribute == null) continue;
            if (!Arrays.equals(method.codeAttribute, after.method(method.name, method.descriptor).codeAttribute))
                fail("java/lang/Object." + method.name + method.descriptor + " changed without a tracker for it");
        }
    }

    // ---- processes and files ----

    private record Result(int status, String stdout, String stderr) {}

    private Result exec(List<String> command) throws IOException, InterruptedException {
        Path out = Files.createTempFile(work, "out", ".txt"), err = Files.createTempFile(work, "err", ".txt");
        Process process = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile())
                .redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null"))).start();
        int status = process.waitFor();
        Result result = new Result(status, Files.readString(out, StandardCharsets.UTF_8),
                Files.readString(err, StandardCharsets.UTF_8));
        Files.delete(out);
        Files.delete(err);
        return result;
    }

    private static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root)) return;
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path path : paths.sorted(java.util.Comparator.reverseOrder()).toList()) Files.delete(path);
        }
    }
}
