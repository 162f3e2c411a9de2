package vellox.corpus;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.TypeReference;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.ClassNode;
import org.objectweb.asm.tree.MethodNode;
import org.objectweb.asm.tree.TryCatchBlockNode;
import org.objectweb.asm.tree.TypeAnnotationNode;
import org.objectweb.asm.util.CheckClassAdapter;

/**
 * Checks what the JVM tests' offline tool made of a fixture's classes, with
 * ASM as a reader independent of the library:
 *
 *   java vellox.corpus.FixtureChecker --inputs DIR --outputs DIR --manifest FILE
 *        --tracker NAME [--system-class] [--classpath DIRS] [--require-type-annotations]
 *
 * The manifest is the tool's ("class NUMBER NAME rewritten|copied" lines). A
 * copied class must be one with nothing to rewrite, written out as it came
 * in. A rewritten class must pass ASM's structural checks, keep its members,
 * hold in every method the input code plus exactly the tracker calls, with
 * every code offset and every type annotation carried over to the same
 * instruction (InstrumentedCode), and pass CheckClassAdapter.verify, whose
 * type checks load the classes named in the code from --classpath.
 * --require-type-annotations asks that the rewritten methods' input code
 * holds type annotations of every target type inside code, of both
 * retentions, and one on a return instruction, so that the fixture keeps
 * exercising what it is for.
 */
public final class FixtureChecker {
    /** The tracker method names of the offline tool. */
    private static final String[] TOOL_TRACKER_METHODS = {"call", "ret", "objectInit", "newArray"};
    /** The newest class-file version that this ASM reads; see readable(). */
    private static final int NEWEST_READABLE_MAJOR = 64;

    private final Path inputs, outputs;
    private final InstrumentedCode.Trackers trackers;
    private final boolean systemClass;
    private final ClassLoader loader;
    private final List<String> problems = new ArrayList<>();
    private final TreeSet<Integer> targetTypes = new TreeSet<>();
    private boolean visibleSeen, invisibleSeen, onReturnSeen;
    private int annotations, rewritten, copied;

    private FixtureChecker(Map<String, String> options) throws IOException {
        inputs = Path.of(options.get("--inputs"));
        outputs = Path.of(options.get("--outputs"));
        trackers = new InstrumentedCode.Trackers(options.get("--tracker"), TOOL_TRACKER_METHODS[0],
                TOOL_TRACKER_METHODS[1], TOOL_TRACKER_METHODS[2], TOOL_TRACKER_METHODS[3]);
        systemClass = options.containsKey("--system-class");
        List<URL> urls = new ArrayList<>();
        urls.add(inputs.toUri().toURL());
        for (String entry : options.getOrDefault("--classpath", "").split(java.io.File.pathSeparator))
            if (!entry.isEmpty()) urls.add(Path.of(entry).toUri().toURL());
        loader = new URLClassLoader(urls.toArray(new URL[0]), ClassLoader.getPlatformClassLoader());
    }

    public static void main(String[] args) throws IOException {
        Map<String, String> options = new TreeMap<>();
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--system-class") || args[i].equals("--require-type-annotations"))
                options.put(args[i], "");
            else if (i + 1 < args.length)
                options.put(args[i], args[++i]);
        }
        for (String required : List.of("--inputs", "--outputs", "--manifest", "--tracker"))
            if (!options.containsKey(required)) {
                System.err.println("usage: FixtureChecker --inputs DIR --outputs DIR --manifest FILE --tracker NAME"
                                   + " [--system-class] [--classpath DIRS] [--require-type-annotations]");
                System.exit(2);
            }
        FixtureChecker checker = check(options);
        checker.problems.forEach(p -> System.err.println("FAIL: " + p));
        System.out.println("asm check: " + checker.rewritten + " rewritten and " + checker.copied
                           + " copied classes, " + checker.annotations
                           + " type annotations in the input code of rewritten methods"
                           + (checker.problems.isEmpty() ? "" : ", " + checker.problems.size() + " problems"));
        System.exit(checker.passed() ? 0 : 1);
    }

    /** Checks every class of the manifest; the options as main takes them. */
    static FixtureChecker check(Map<String, String> options) throws IOException {
        FixtureChecker checker = new FixtureChecker(options);
        for (String line : Files.readAllLines(Path.of(options.get("--manifest")))) {
            String[] f = line.split(" ");
            if (!f[0].equals("class")) continue;
            try {
                checker.checkClass(Integer.parseUnsignedInt(f[1]), f[2], f[3].equals("rewritten"));
            } catch (IOException | RuntimeException e) {
                checker.problems.add(f[2] + ": " + e);
            }
        }
        if (options.containsKey("--require-type-annotations")) checker.requireTypeAnnotations();
        return checker;
    }

    boolean passed() {
        return problems.isEmpty() && rewritten > 0;
    }

    List<String> problems() {
        return problems;
    }

    /**
     * The ASM that Debian ships reads class files up to version 64 and
     * refuses newer ones outright. A newer compiler's classes are read with
     * the version lowered to 64 in a copy: the checks look at the code and
     * its attributes, which a newer version number alone does not change, and
     * an attribute that this ASM does not know is kept as an opaque one.
     */
    static byte[] readable(byte[] bytes) {
        int major = ((bytes[6] & 0xff) << 8) | (bytes[7] & 0xff);
        if (major <= NEWEST_READABLE_MAJOR) return bytes;
        byte[] copy = bytes.clone();
        copy[6] = (byte) (NEWEST_READABLE_MAJOR >> 8);
        copy[7] = (byte) NEWEST_READABLE_MAJOR;
        return copy;
    }

    private void checkClass(int classNumber, String name, boolean isRewritten) throws IOException {
        Path file = Path.of(name + ".class");
        byte[] inputBytes = Files.readAllBytes(inputs.resolve(file));
        byte[] outputBytes = Files.readAllBytes(outputs.resolve(file));
        ClassNode input = CorpusChecker.readClass(readable(inputBytes));
        boolean wanted = needsRewrite(input);
        if (!isRewritten) {
            copied++;
            if (wanted) problems.add(name + ": handed back unchanged, but it has methods to rewrite");
            if (!Arrays.equals(inputBytes, outputBytes)) problems.add(name + ": copied, but not as it came in");
            return;
        }
        rewritten++;
        if (!wanted) problems.add(name + ": rewritten, but no method of it is to be rewritten");
        byte[] outputReadable = readable(outputBytes);
        ClassNode output = CorpusChecker.readClass(outputReadable);
        try {
            new ClassReader(outputReadable).accept(CorpusChecker.withDefinedClassFlags(new CheckClassAdapter(null, false)), 0);
        } catch (RuntimeException e) {
            // Reported; the comparison below says which code offsets are wrong.
            problems.add(name + ": ASM's structural check: " + e);
        }
        String members = CorpusChecker.compareMembers(input, output);
        if (members != null) {
            problems.add(name + ": " + members);
            return;
        }
        int[] codeLengths = CorpusChecker.codeLengths(readable(inputBytes));
        for (int m = 0; m < input.methods.size(); m++) {
            MethodNode in = input.methods.get(m), out = output.methods.get(m);
            MethodSelection.Kind kind = MethodSelection.kindOf(input.name, in, systemClass);
            List<String> found = new ArrayList<>();
            InstrumentedCode.Result result = InstrumentedCode.compare(trackers, in, out, kind, classNumber, m, found);
            found.forEach(p -> problems.add(name + "." + p));
            if (result == InstrumentedCode.Result.KEPT_INPUT && codeLengths[m] < CorpusChecker.SMALLEST_KEPT_CODE)
                problems.add(name + "." + in.name + in.desc + ": left as it was (" + codeLengths[m] + " bytes of code)");
            if (kind != MethodSelection.Kind.UNCHANGED) noteAnnotations(in);
        }
        StringWriter report = new StringWriter();
        CheckClassAdapter.verify(new ClassReader(outputReadable), loader, false, new PrintWriter(report));
        if (!report.toString().isEmpty())
            problems.add(name + ": CheckClassAdapter.verify reports\n" + report.toString().strip());
    }

    private boolean needsRewrite(ClassNode input) {
        if ((input.access & Opcodes.ACC_INTERFACE) != 0) return false;
        for (MethodNode method : input.methods)
            if (MethodSelection.kindOf(input.name, method, systemClass) != MethodSelection.Kind.UNCHANGED) return true;
        return false;
    }

    // ---- what the fixture's code holds ----

    private void noteAnnotations(MethodNode method) {
        annotations += TypeAnnotations.count(method);
        for (AbstractInsnNode insn : method.instructions) {
            noteAll(insn.visibleTypeAnnotations, true);
            noteAll(insn.invisibleTypeAnnotations, false);
            if (InstrumentedCode.isReturn(insn.getOpcode())
                    && (insn.visibleTypeAnnotations != null || insn.invisibleTypeAnnotations != null))
                onReturnSeen = true;
        }
        for (TryCatchBlockNode block : method.tryCatchBlocks) {
            noteAll(block.visibleTypeAnnotations, true);
            noteAll(block.invisibleTypeAnnotations, false);
        }
        noteAll(method.visibleLocalVariableAnnotations, true);
        noteAll(method.invisibleLocalVariableAnnotations, false);
    }

    private void noteAll(List<? extends TypeAnnotationNode> list, boolean visible) {
        if (list == null) return;
        for (TypeAnnotationNode annotation : list) {
            targetTypes.add(new TypeReference(annotation.typeRef).getSort());
            if (visible) visibleSeen = true;
            else invisibleSeen = true;
        }
    }

    private void requireTypeAnnotations() {
        for (int target = TypeReference.LOCAL_VARIABLE; target <= TypeReference.METHOD_REFERENCE_TYPE_ARGUMENT; target++)
            if (!targetTypes.contains(target))
                problems.add(String.format("the rewritten code holds no type annotation of target type 0x%02x", target));
        if (!visibleSeen) problems.add("no RuntimeVisibleTypeAnnotations in the rewritten code");
        if (!invisibleSeen) problems.add("no RuntimeInvisibleTypeAnnotations in the rewritten code");
        if (!onReturnSeen) problems.add("no type annotation on a return instruction in the rewritten code");
    }
}
